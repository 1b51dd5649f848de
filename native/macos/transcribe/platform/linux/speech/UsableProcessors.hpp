#pragma once

// How many CPUs this process can keep busy: those its affinity mask allows (taskset, cpusets),
// fewer still when a cgroup CPU quota caps its time. More decoders than that only add load time
// and memory.

#include <optional>
#include <string>

namespace ostrel::platform {

// At least 1.
unsigned usableProcessorCount();

// The CPUs a cgroup quota allows, rounded up, from its files under a cgroup mount (v2: "max
// 200000 100000" in cpu.max; v1: cpu.cfs_quota_us and cpu.cfs_period_us); no value without a quota.
std::optional<unsigned> cgroupQuotaProcessors(const std::string& cpuMax, const std::string& quotaMicroseconds,
                                              const std::string& periodMicroseconds);

}  // namespace ostrel::platform
