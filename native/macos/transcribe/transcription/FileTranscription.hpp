#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Platform.hpp"

// The transcription of an audio file, and the arithmetic of its result line.
namespace ostrel::Transcription {

[[noreturn]] void transcribe(const Platform& platform, const std::string& path, const std::vector<std::string>& wanted,
                             bool wantsSegments);

// One {"end":seconds,"text":word} object per timed, non-blank run, in run order.
std::vector<std::string> timedWords(const platform::AttributedText& text);

// The file's length in milliseconds at its own rate, rounded half away from zero.
std::int64_t durationMs(const platform::AudioFileReader& file);

}  // namespace ostrel::Transcription
