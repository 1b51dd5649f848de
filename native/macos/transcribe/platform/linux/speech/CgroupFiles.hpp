#pragma once

// Reading the limits a process's cgroups set: which folders hold them, and the numbers in them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {

// The whole file; empty when it cannot be read.
std::string contentsOf(const std::filesystem::path& path);

// The integer a cgroup or proc file starts with (leading spaces, tabs and newlines skipped); no value for "max" or
// anything else that is not a number.
std::optional<long long> numberIn(std::string_view text);

// The folders of this process's cgroups that may hold a limit of the given v1 controller ("cpu",
// "memory") or of the unified v2 hierarchy, each with every ancestor up to its mount: a limit on a
// parent caps the children too. A folder that cannot be read (a namespace hiding it, a sandbox)
// simply has no limit to offer.
std::vector<std::filesystem::path> cgroupFolders(const std::string& controller);

}  // namespace ostrel::platform
