#pragma once

// One file of a model fetched into the partial folder, continuing what an earlier run left of it
// (a range request from where it ends), and checked against the size and digest the hub announces:
// SHA-256 for a large file, the git blob SHA-1 for a small one. A transfer that breaks after
// bringing something is continued a few times within the run.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/linux/models/HubConnection.hpp"

namespace ostrel::platform::models {

// The file's SHA-256 once it is whole and as announced; none otherwise, keeping what can be
// continued (a short, correct start) and dropping what cannot (a wrong digest, a failed write).
std::optional<std::string> fetchPartialFile(const HubConnection& hub, const std::string& url,
                                            const std::filesystem::path& path);

}  // namespace ostrel::platform::models
