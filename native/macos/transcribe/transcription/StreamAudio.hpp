#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The format of live input on standard input: headerless mono signed 16-bit little-endian PCM.
namespace ostrel::StreamAudio {

inline constexpr double sampleRate = 16000;
inline constexpr std::uint32_t channels = 1;
inline constexpr std::string_view encoding = "s16le";
inline constexpr std::size_t bytesPerFrame = 2;
// Bytes asked for per read of standard input: 32768 frames, 2.048 s.
inline constexpr std::size_t readChunk = 65536;
// Audio read ahead of the analyzer at most, two full reads: beyond it standard input is not read
// until the analyzer has taken some, and the caller's writes block as with any full pipe.
inline constexpr double readAheadSeconds = 2 * double(readChunk / bytesPerFrame) / sampleRate;
// Buffer start times count input frames.
inline constexpr std::int32_t timescale = 16000;

}  // namespace ostrel::StreamAudio
