#pragma once

#include <filesystem>
#include <optional>

namespace ostrel::platform {

// A path relative to the running executable's folder, so that an installation can be moved as a
// whole; no value when the executable cannot be found. For dlopen rather than a bare name: under a
// sanitizer the caller of dlopen is the sanitizer's runtime, whose run path is not the executable's.
std::optional<std::filesystem::path> besideExecutable(const std::filesystem::path& pathFromExecutable);

}  // namespace ostrel::platform
