#pragma once

// The privacy-permission service, a library that is loaded by its path at run time.
//
// On this side of the boundary the service is reached through two C functions looked up by
// name. The service name is passed as UTF-8 text; the options argument is always null.
//   TCCAccessPreflight: returns 0 (granted), 1 (denied), 2 (undetermined) without asking.
//   TCCAccessRequest: may ask the user; calls completion(context, granted) later, on a
//   thread of its own.

#include <cstdint>
#include <string>

namespace ostrel::platform {

using TCCAccessPreflightFunction = std::int32_t (*)(const char* service, const void* options);
using TCCAccessRequestCompletion = void (*)(void* context, bool granted);
using TCCAccessRequestFunction = void (*)(const char* service, const void* options,
                                          TCCAccessRequestCompletion completion, void* context);

inline constexpr const char* kTCCLibraryPath = "/System/Library/PrivateFrameworks/TCC.framework/TCC";
inline constexpr const char* kTCCServiceAudioCapture = "kTCCServiceAudioCapture";

}  // namespace ostrel::platform
