#ifndef LEXER_APP_CPUS_H
#define LEXER_APP_CPUS_H

#include <string>

// Where the CPU limits are read from; tests point these at fixture folders.
struct CpuSources {
  std::string procSelfCgroup = "/proc/self/cgroup";
  std::string cgroupRoot = "/sys/fs/cgroup";
};

// The smallest of: the CPUs in the affinity mask (sched_getaffinity), and the CPU quota of the
// process's cgroup and each of its ancestors, rounded up (cgroup v2 `cpu.max`: "max 100000" means
// no limit, "150000 100000" means 2; cgroup v1 `cpu.cfs_quota_us` / `cpu.cfs_period_us`, -1 means
// no limit, under the hierarchy mounted for the `cpu` controller, e.g. cgroupRoot/cpu,cpuacct or
// cgroupRoot/cpu). At least 1. Files that are missing or unreadable or malformed mean no limit.
unsigned usableCpus(const CpuSources& sources = {});

// The quota alone, 0 when none is set (for tests). The levels walked are the process's own
// cgroup directory and each ancestor up to and including the hierarchy's root; levels that do
// not exist (a cgroup namespace, or a host path the mount does not show) are skipped. A path
// with a "." or ".." component is ignored.
unsigned cpuQuota(const CpuSources& sources);

#endif
