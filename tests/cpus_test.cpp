/*
 * Checks how many CPUs the program finds it may use, from its affinity mask and its cgroup quota.
 * Each quota test builds a small directory tree with a cgroup file and a cgroup root, hands the
 * two paths to cpuQuota or usableCpus through CpuSources, and compares the count returned. A quota
 * is rounded up to whole CPUs, the strictest one from the process's group up to the root wins, and
 * 0 means that no limit was found. The tree must outlive the call that reads it, as the fixture
 * deletes it on destruction.
 */
#include "app/cpus.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>

namespace {

namespace fs = std::filesystem;

// A fresh directory holding `cgroup` (the /proc/self/cgroup stand-in, unless `procCgroup` is
// null) and `files`, named relative to it; the cgroup root is its `sys` folder.
class Fixture {
 public:
  // Both paths are set even when their files were not made, so the code under test meets a missing
  // file as a path that cannot be opened. Names in files may start outside sys, which lets a case
  // put a limit where only a dot-dot path could reach it.
  Fixture(const char* procCgroup, const std::vector<std::pair<std::string, std::string>>& files) {
    std::string pattern = (fs::path(testing::TempDir()) / "cpus-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = pattern;
    if (procCgroup != nullptr) write("cgroup", procCgroup);
    for (const auto& [name, text] : files)
      write(name, text);
    sources.procSelfCgroup = (dir_ / "cgroup").string();
    sources.cgroupRoot = (dir_ / "sys").string();
  }
  // A copy would delete the directory on its own destruction while the original still names it.
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  ~Fixture() {
    // With an error_code, remove_all reports a failed removal there instead of throwing, which a
    // destructor must not do.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  CpuSources sources;

 private:
  void write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  fs::path dir_;
};

struct QuotaCase {
  const char* name;
  const char* procCgroup;  // null: the file is missing
  std::vector<std::pair<std::string, std::string>> files;
  unsigned quota;
};

TEST(CpuQuotaTest, FromFixtureTrees) {
  // The quota over its period gives the CPUs, rounded up: 150000 / 100000 is 1.5 and gives 2, 1000
  // / 100000 gives 1. With several levels the smallest limit counts: 800000, max and 250000 over
  // 100000 give 8, none and 3, so 3. The dot-dot cases place a limit of 1 outside the root, so a
  // path that was followed there would give 1 instead of 0.
  const QuotaCase cases[] = {
      {"v2 without cpu.max", "0::/a\n", {{"sys/a/cgroup.procs", ""}}, 0},
      {"v2 max",
       "0::/a\n",
       {{"sys/a/cpu.max", "max 100000\n"}, {"sys/cpu.max", "max 100000\n"}},
       0},
      {"v2 quota rounded up", "0::/a\n", {{"sys/a/cpu.max", "150000 100000\n"}}, 2},
      {"v2 quota of whole periods", "0::/a\n", {{"sys/a/cpu.max", "200000 100000\n"}}, 2},
      {"v2 quota below one period", "0::/a\n", {{"sys/a/cpu.max", "1000 100000\n"}}, 1},
      {"v2 without a final newline", "0::/a", {{"sys/a/cpu.max", "300000 100000"}}, 3},
      {"v2 ancestor stricter",
       "0::/a/b/c\n",
       {{"sys/a/b/c/cpu.max", "800000 100000\n"},
        {"sys/a/b/cpu.max", "max 100000\n"},
        {"sys/a/cpu.max", "250000 100000\n"}},
       3},
      {"v2 own stricter than ancestor",
       "0::/a/b\n",
       {{"sys/a/b/cpu.max", "150000 100000\n"}, {"sys/a/cpu.max", "800000 100000\n"}},
       2},
      {"v2 own path not under the mount",
       "0::/host/slice/container\n",
       {{"sys/cpu.max", "400000 100000\n"}},
       4},
      {"v2 namespace root", "0::/\n", {{"sys/cpu.max", "400000 100000\n"}}, 4},
      {"v2 path holding a colon", "0::/a:b\n", {{"sys/a:b/cpu.max", "200000 100000\n"}}, 2},
      {"v1 cpu,cpuacct",
       "5:memory:/a\n4:cpu,cpuacct:/a\n0::/a\n",
       {{"sys/cpu,cpuacct/a/cpu.cfs_quota_us", "50000\n"},
        {"sys/cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1 -1",
       "4:cpu,cpuacct:/a\n",
       {{"sys/cpu,cpuacct/a/cpu.cfs_quota_us", "-1\n"},
        {"sys/cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 cpu alone, cpuacct and cpuset not taken for it",
       "3:cpuset:/x\n2:cpuacct:/x\n1:cpu:/\n",
       {{"sys/cpu/cpu.cfs_quota_us", "250000\n"},
        {"sys/cpu/cpu.cfs_period_us", "100000\n"},
        {"sys/cpuacct/x/cpu.cfs_quota_us", "10000\n"},
        {"sys/cpuacct/x/cpu.cfs_period_us", "100000\n"},
        {"sys/cpuset/x/cpu.cfs_quota_us", "10000\n"},
        {"sys/cpuset/x/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 mounted as cpu only",
       "4:cpu,cpuacct:/a\n",
       {{"sys/cpu/a/cpu.cfs_quota_us", "150000\n"}, {"sys/cpu/a/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1 ancestor stricter",
       "4:cpu,cpuacct:/a/b\n",
       {{"sys/cpu,cpuacct/a/b/cpu.cfs_quota_us", "-1\n"},
        {"sys/cpu,cpuacct/a/b/cpu.cfs_period_us", "100000\n"},
        {"sys/cpu,cpuacct/a/cpu.cfs_quota_us", "100000\n"},
        {"sys/cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1 and v2 together, the smaller taken",
       "1:cpu:/\n0::/\n",
       {{"sys/cpu/cpu.cfs_quota_us", "200000\n"},
        {"sys/cpu/cpu.cfs_period_us", "100000\n"},
        {"sys/cpu.max", "500000 100000\n"}},
       2},
      {"malformed: no period", "0::/\n", {{"sys/cpu.max", "150000\n"}}, 0},
      {"malformed: zero period", "0::/\n", {{"sys/cpu.max", "150000 0\n"}}, 0},
      {"malformed: word for quota", "0::/\n", {{"sys/cpu.max", "many 100000\n"}}, 0},
      {"malformed: negative quota", "0::/\n", {{"sys/cpu.max", "-150000 100000\n"}}, 0},
      {"malformed: two spaces", "0::/\n", {{"sys/cpu.max", "150000  100000\n"}}, 0},
      {"malformed: trailing field", "0::/\n", {{"sys/cpu.max", "150000 100000 7\n"}}, 0},
      {"malformed: overflowing number",
       "0::/\n",
       {{"sys/cpu.max", "99999999999999999999999 100000\n"}},
       0},
      {"malformed: v1 -2",
       "1:cpu:/\n",
       {{"sys/cpu/cpu.cfs_quota_us", "-2\n"}, {"sys/cpu/cpu.cfs_period_us", "100000\n"}},
       0},
      {"malformed: v1 zero period",
       "1:cpu:/\n",
       {{"sys/cpu/cpu.cfs_quota_us", "50000\n"}, {"sys/cpu/cpu.cfs_period_us", "0\n"}},
       0},
      {"malformed: relative path", "0::a\n", {{"sys/a/cpu.max", "100000 100000\n"}}, 0},
      {"malformed: one colon", "0:/\n", {{"sys/cpu.max", "100000 100000\n"}}, 0},
      {"missing: /proc/self/cgroup", nullptr, {{"sys/cpu.max", "100000 100000\n"}}, 0},
      {"missing: cgroup root", "0::/a\n1:cpu:/a\n", {}, 0},
      {"missing: v1 period", "1:cpu:/\n", {{"sys/cpu/cpu.cfs_quota_us", "50000\n"}}, 0},
      {"dot-dot escaping the root",
       "0::/../outside\n",
       {{"sys/a/cgroup.procs", ""}, {"outside/cpu.max", "100000 100000\n"}},
       0},
      {"dot-dot deeper in the path",
       "0::/a/../../outside\n",
       {{"sys/a/cgroup.procs", ""}, {"outside/cpu.max", "100000 100000\n"}},
       0},
      {"dot-dot escaping a v1 mount",
       "1:cpu:/../../outside\n",
       {{"sys/cpu/cgroup.procs", ""},
        {"outside/cpu.cfs_quota_us", "100000\n"},
        {"outside/cpu.cfs_period_us", "100000\n"}},
       0},
  };
  for (const QuotaCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Fixture fixture(c.procCgroup, c.files);
    EXPECT_EQ(cpuQuota(fixture.sources), c.quota);
  }
}

// A /proc/self/cgroup past the read bound: its cut last line is not taken for a shorter path.
TEST(CpuQuotaTest, CutLineOfAnOverlongCgroupFileIsIgnored) {
  std::string lines;
  // A line is 11 bytes, so 744 of them make exactly 8184. The line feed and 0::/a/b add 8 and
  // reach 8192; the c falls past the bound.
  while (lines.size() < 8184)
    lines += "9:memory:/\n";
  lines.resize(8184);
  lines += "\n0::/a/bc\n";  // the first 8192 bytes end in "0::/a/b"
  // Only the shortened path has a limit, so taking the cut line for a whole one would give 1.
  const Fixture fixture(lines.c_str(), {{"sys/a/b/cpu.max", "100000 100000\n"}});
  EXPECT_EQ(cpuQuota(fixture.sources), 0u);
}

// Counts the CPUs the calling thread may run on, or gives 0 if the mask cannot be read, which the
// test below refuses as a premise.
unsigned affinityCount() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

TEST(CpuUsableTest, WithinTheAffinityMask) {
  const unsigned affinity = affinityCount();
  ASSERT_GT(affinity, 0u);
  // The real machine may have a quota of its own, so the affinity count is only an upper bound
  // here.
  const unsigned n = usableCpus();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, affinity);
}

TEST(CpuUsableTest, QuotaCapsTheAffinityCount) {
  // Half a period rounds up to one CPU, which cannot exceed the affinity count; max sets no limit,
  // so the second fixture must leave that count as it is.
  const Fixture fixture("0::/\n", {{"sys/cpu.max", "50000 100000\n"}});
  EXPECT_EQ(usableCpus(fixture.sources), 1u);
  const Fixture none("0::/\n", {{"sys/cpu.max", "max 100000\n"}});
  EXPECT_EQ(usableCpus(none.sources), affinityCount());
}

}  // namespace
