#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.hpp"

namespace ostrel {
class StreamFeeder;
}

namespace ostrel::Transcription {

// The first requested identifier the speech framework supports, as the framework's own locale.
// Identifiers after the winner are never asked about.
std::optional<platform::Locale> resolveLocale(const Platform& platform, const std::vector<std::string>& wanted);

// Whether an installed locale has exactly the same BCP 47 identifier.
bool isInstalled(const Platform& platform, const platform::Locale& locale);

[[noreturn]] void probe(const Platform& platform, const std::vector<std::string>& wanted);
[[noreturn]] void prepare(const Platform& platform, const std::vector<std::string>& wanted);
[[noreturn]] void transcribe(const Platform& platform, const std::string& path, const std::vector<std::string>& wanted,
                             bool wantsSegments);
[[noreturn]] void stream(const Platform& platform, const std::vector<std::string>& wanted);

// One {"end":seconds,"text":word} object per timed, non-blank run, in run order.
std::vector<std::string> timedWords(const platform::AttributedText& text);

// The file's length in milliseconds at its own rate, rounded half away from zero.
std::int64_t durationMs(const platform::AudioFileReader& file);
// Frames at the rate as milliseconds, rounded half away from zero; 0 unless the rate is positive.
std::int64_t durationMs(std::int64_t frames, double sampleRate);

// Feeds standard input to the feeder in chunks until end of input or a read error.
void pumpStandardInput(StreamFeeder& into);

}  // namespace ostrel::Transcription
