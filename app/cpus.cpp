#include "app/cpus.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/io.h"
#include "app/text.h"

namespace {

// A limit file holds one short line; /proc/self/cgroup one line per hierarchy.
constexpr std::size_t kLimitFileMax = 256;
constexpr std::size_t kCgroupFileMax = 8192;

// Up to `max` bytes of the file at `path`; `truncated` if it holds more. False if it cannot be
// opened or read.
bool readBounded(const std::string& path, std::size_t max, std::string& text, bool& truncated) {
  // O_NONBLOCK: a FIFO in place of a file must not hang the caller.
  const int fd =
      retryInterrupted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) return false;
  text.assign(max + 1, '\0');
  std::size_t got = 0;
  bool ok = true;
  while (got < text.size()) {
    const ssize_t n = retryInterrupted([&] { return ::read(fd, &text[got], text.size() - got); });
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  truncated = got > max;
  text.resize(truncated ? max : got);
  return ok;
}

// The one line of a limit file, without its newline; false if the file is unreadable or longer.
bool readLimitFile(const std::string& path, std::string& line) {
  bool truncated = false;
  if (!readBounded(path, kLimitFileMax, line, truncated) || truncated) return false;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return true;
}

unsigned roundUp(std::uint64_t quota, std::uint64_t period) {
  const std::uint64_t n = quota / period + (quota % period != 0 ? 1u : 0u);
  if (n == 0) return 1;
  return n > UINT_MAX ? UINT_MAX : static_cast<unsigned>(n);
}

// 0 stands for no limit.
unsigned tighter(unsigned a, unsigned b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return a < b ? a : b;
}

unsigned v2Limit(const std::string& dir) {
  std::string line;
  if (!readLimitFile(dir + "/cpu.max", line)) return 0;
  const std::size_t space = line.find(' ');
  if (space == std::string::npos) return 0;
  const std::string_view view = line;
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  if (!parseNumber(view.substr(space + 1), period) || period == 0) return 0;
  if (!parseNumber(view.substr(0, space), quota)) return 0;  // "max" included
  return roundUp(quota, period);
}

unsigned v1Limit(const std::string& dir) {
  std::string line;
  if (!readLimitFile(dir + "/cpu.cfs_quota_us", line) || line == "-1") return 0;
  std::uint64_t quota = 0;
  if (!parseNumber(line, quota)) return 0;
  std::uint64_t period = 0;
  if (!readLimitFile(dir + "/cpu.cfs_period_us", line) || !parseNumber(line, period) ||
      period == 0) {
    return 0;
  }
  return roundUp(quota, period);
}

// A name that stays one level below the directory it is appended to.
bool isPlainComponent(std::string_view s) {
  // A NUL would cut the path short when handed to open().
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// The components of an absolute cgroup path; false if it is relative or has a component that is
// not plain.
bool splitCgroupPath(std::string_view path, std::vector<std::string_view>& parts) {
  parts.clear();
  if (path.empty() || path.front() != '/') return false;
  return forEachPiece(path.substr(1), '/', [&parts](std::string_view part) {
    if (part.empty()) return true;
    if (!isPlainComponent(part)) return false;
    parts.push_back(part);
    return true;
  });
}

// The tightest limit from the directory `root` + `parts` up to `root` itself.
unsigned walkUp(std::string root, const std::vector<std::string_view>& parts,
                unsigned (*limit)(const std::string&)) {
  std::vector<std::size_t> ends{root.size()};
  for (const std::string_view part : parts) {
    root += '/';
    root += part;
    ends.push_back(root.size());
  }
  unsigned best = 0;
  for (std::size_t i = ends.size(); i-- > 0;) {
    root.resize(ends[i]);
    best = tighter(best, limit(root));
  }
  return best;
}

bool listsController(std::string_view controllers, std::string_view wanted) {
  return !forEachPiece(controllers, ',', [&](std::string_view c) { return c != wanted; });
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where the v1 hierarchy with `controllers` is mounted: by its own name, as systemd and most
// distributions mount it, else by the usual names for the cpu controller. Empty if none exists.
std::string v1Mount(const std::string& cgroupRoot, std::string_view controllers) {
  const std::string_view names[] = {controllers, "cpu", "cpu,cpuacct"};
  for (const std::string_view name : names) {
    if (!isPlainComponent(name)) continue;
    std::string dir = cgroupRoot;
    dir += '/';
    dir += name;
    if (isDirectory(dir)) return dir;
  }
  return {};
}

unsigned affinityCpus() {
  // Doubled while the kernel's mask is larger than the set passed (EINVAL).
  for (std::size_t count = CPU_SETSIZE; count <= (std::size_t{1} << 20); count *= 2) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(count);
    const int got = ::sched_getaffinity(0, size, set);
    const int err = errno;
    const int n = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0) return n > 0 ? static_cast<unsigned>(n) : 1;
    if (err != EINVAL) break;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online <= 0) return 1;
  return online > UINT_MAX ? UINT_MAX : static_cast<unsigned>(online);
}

}  // namespace

unsigned cpuQuota(const CpuSources& sources) {
  std::string text;
  bool truncated = false;
  if (!readBounded(sources.procSelfCgroup, kCgroupFileMax, text, truncated)) return 0;
  if (truncated) text.resize(text.rfind('\n') + 1);  // npos + 1 == 0: nothing whole was read

  unsigned best = 0;
  std::vector<std::string_view> parts;
  forEachPiece(text, '\n', [&](std::string_view line) {
    // The path may itself hold colons: only the first two separate fields.
    const std::size_t idEnd = line.find(':');
    if (idEnd == std::string_view::npos) return true;
    const std::size_t controllersEnd = line.find(':', idEnd + 1);
    if (controllersEnd == std::string_view::npos) return true;
    const std::string_view id = line.substr(0, idEnd);
    const std::string_view controllers = line.substr(idEnd + 1, controllersEnd - idEnd - 1);
    if (!splitCgroupPath(line.substr(controllersEnd + 1), parts)) return true;

    if (id == "0" && controllers.empty()) {
      best = tighter(best, walkUp(sources.cgroupRoot, parts, v2Limit));
    } else if (listsController(controllers, "cpu")) {
      std::string mount = v1Mount(sources.cgroupRoot, controllers);
      if (!mount.empty()) best = tighter(best, walkUp(std::move(mount), parts, v1Limit));
    }
    return true;
  });
  return best;
}

unsigned usableCpus(const CpuSources& sources) {
  return tighter(affinityCpus(), cpuQuota(sources));
}
