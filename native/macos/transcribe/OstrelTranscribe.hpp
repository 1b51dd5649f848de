#pragma once

#include <string>
#include <vector>

#include "platform/Platform.hpp"

namespace ostrel::OstrelTranscribe {

// The process entry: parses the arguments (without the program name), arms the time limit and
// runs exactly one job on the platform. Never returns: every job ends the process itself.
[[noreturn]] void main(const Platform& platform, const std::vector<std::string>& arguments);

}  // namespace ostrel::OstrelTranscribe
