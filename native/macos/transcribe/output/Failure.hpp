#pragma once

#include <string_view>

namespace ostrel {

// The machine-readable failure codes. Every failure ends the process with status 1.
enum class Failure {
    unsupportedOS,
    unavailable,
    localeUnsupported,
    modelNotInstalled,
    badAudio,
    timedOut,
    permissionDenied,
    failed,
    badUsage,
    notFound,
};

// The code string printed under "error".
std::string_view rawValue(Failure failure);

}  // namespace ostrel
