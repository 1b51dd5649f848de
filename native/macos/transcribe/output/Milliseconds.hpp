#pragma once

#include <chrono>
#include <cstdint>

// The milliseconds of the lines: "ms" (elapsed time) and the lengths of audio.
namespace ostrel {

// Whole milliseconds from one instant to another, truncated toward zero.
inline std::int64_t millisecondsBetween(std::chrono::system_clock::time_point from,
                                        std::chrono::system_clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Frames at the rate as milliseconds, rounded half away from zero; 0 unless the rate is positive.
std::int64_t durationMs(std::int64_t frames, double sampleRate);

}  // namespace ostrel
