#pragma once

// What the audio-files module exports: one C function, found by name with dlsym, that makes the
// module's service. The caller owns the result; no value when it cannot be made. No other symbol
// is exported: the module keeps its own copies of everything it links.

#include "platform/AudioFiles.hpp"

extern "C" ostrel::platform::AudioFiles* ostrelMakeAudioFiles() noexcept;

namespace ostrel::platform {

inline constexpr const char* kMakeAudioFilesSymbol = "ostrelMakeAudioFiles";
using MakeAudioFiles = decltype(&ostrelMakeAudioFiles);

}  // namespace ostrel::platform
