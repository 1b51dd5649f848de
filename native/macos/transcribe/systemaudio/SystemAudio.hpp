#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Platform.hpp"
#include "systemaudio/AudioCapturePermission.hpp"

namespace ostrel::SystemAudio {

// The encoder bit rate of recordings, in bits per second.
inline constexpr std::uint32_t bitRate = 64000;

// systemaudio --check: reports the audio-capture permission and the system version.
[[noreturn]] void check(const Platform& platform);
// systemaudio --request: asks for the permission when it is not granted yet, then reports it.
// Without an answer before the deadline, whether a tap can be made decides.
[[noreturn]] void request(const Platform& platform,
                          std::chrono::milliseconds askDeadline = AudioCapturePermission::askDeadline);
// systemaudio --out: records the machine's output audio into an AAC .m4a file until stopped.
[[noreturn]] void capture(const Platform& platform, const std::string& to, std::optional<std::int32_t> excluding);

}  // namespace ostrel::SystemAudio
