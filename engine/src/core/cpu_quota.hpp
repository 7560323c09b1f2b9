// How many CPUs the process may keep busy: the CPUs it may run on, bounded by
// the CPU quota of its control groups (a container's "--cpus"). A pool sized
// by the CPUs alone would run 8 threads on a quota of one CPU: the threads
// take turns on it, and every job pays for their hand-overs.
//
// Built into the worker library (core/workers.hpp), which sizes its pool by
// it; exported for the tests, which feed it the texts a control group holds.
#pragma once

#include <string_view>

#include "core/workers.hpp"

namespace qv::workers {

// The CPUs a cgroup v2 `cpu.max` text ("max 100000", "150000 100000")
// allows, rounded up, at least 1; 0 where it sets no quota or cannot be read.
QV_WORKERS_API int quota_cpus_v2(std::string_view cpu_max) noexcept;

// The same from cgroup v1's `cpu.cfs_quota_us` ("-1": none) and
// `cpu.cfs_period_us` texts.
QV_WORKERS_API int quota_cpus_v1(std::string_view quota_us, std::string_view period_us) noexcept;

// The tightest quota of the control groups the process is in, and of their
// ancestors up to the mounted root, in CPUs (0: none).
QV_WORKERS_API int cgroup_quota_cpus() noexcept;

// The CPUs of the process's affinity mask, bounded by cgroup_quota_cpus();
// at least 1.
QV_WORKERS_API int process_cpus() noexcept;

}  // namespace qv::workers
