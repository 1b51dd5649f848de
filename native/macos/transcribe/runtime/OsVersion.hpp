#pragma once

#include <string>

#include "platform/SystemServices.hpp"

namespace ostrel {

// The running system's version as "major.minor", with ".patch" appended when the patch is not 0.
std::string osVersion(platform::SystemServices& system);

}  // namespace ostrel
