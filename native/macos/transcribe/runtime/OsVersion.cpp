/*
 * Formats the reported version as text: 26.0.0 becomes "26.0", since only a zero patch is dropped,
 * and 26.1.2 stays "26.1.2".
 */
#include "runtime/OsVersion.hpp"

namespace ostrel {

std::string osVersion(platform::SystemServices& system)
{
    const platform::OperatingSystemVersion version = system.operatingSystemVersion();
    std::string text = std::to_string(version.major) + "." + std::to_string(version.minor);
    if (version.patch > 0) text += "." + std::to_string(version.patch);
    return text;
}

}  // namespace ostrel
