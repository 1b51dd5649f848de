#pragma once

// How much more memory this process may take before something stops it. Each limit counts memory
// its own way, so each is kept apart: what the system can give without swapping or the tightest
// cgroup memory limit leaves (resident pages), and what the address-space and data rlimits leave.

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::platform {

struct MemoryHeadroom {
    // No value where nothing limits that kind of memory, or it cannot be read.
    std::optional<std::uint64_t> resident;
    std::optional<std::uint64_t> addressSpace;
    std::optional<std::uint64_t> data;
};

// Read now: the cgroup and proc files it needs may be hidden once the process is confined.
MemoryHeadroom memoryHeadroom();

// MemAvailable of /proc/meminfo in bytes.
std::optional<std::uint64_t> availableInMeminfo(const std::string& meminfo);
// What a cgroup's memory limit leaves above its usage (v2 memory.max and memory.current, v1
// memory.limit_in_bytes and memory.usage_in_bytes): no value for "max" or unreadable files, 0 when
// the group is at or over its limit.
std::optional<std::uint64_t> cgroupMemoryHeadroom(const std::string& limit, const std::string& usage);

}  // namespace ostrel::platform
