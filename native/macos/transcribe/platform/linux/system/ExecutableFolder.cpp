/*
 * Resolves a path through the kernel's link to the running executable, so the result does not
 * depend on the working directory.
 */
#include "platform/linux/system/ExecutableFolder.hpp"

#include <system_error>

namespace ostrel::platform {

std::optional<std::filesystem::path> besideExecutable(const std::filesystem::path& pathFromExecutable)
{
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return executable.parent_path() / pathFromExecutable;
}

}  // namespace ostrel::platform
