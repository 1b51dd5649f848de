#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Platform.hpp"

namespace ostrel::SystemAudio {

// systemaudio --check: reports the audio-capture permission and the system version.
[[noreturn]] void check(const Platform& platform);
// systemaudio --request: asks for the permission when it is not granted yet, then reports it.
[[noreturn]] void request(const Platform& platform);
// systemaudio --out: records the machine's output audio into an AAC .m4a file until stopped.
[[noreturn]] void capture(const Platform& platform, const std::string& to, std::optional<std::int32_t> excluding);

}  // namespace ostrel::SystemAudio
