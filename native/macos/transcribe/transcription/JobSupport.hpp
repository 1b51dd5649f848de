#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Platform.hpp"

// The steps every transcription job begins with, and its elapsed-time arithmetic.
namespace ostrel::Transcription {

// The resolved locale; ends the process with "unavailable" or "locale-unsupported" otherwise.
platform::Locale requireSupportedLocale(const Platform& platform, const std::vector<std::string>& wanted);

// Ends the process with "model-not-installed" unless the locale's model is installed.
void requireInstalledModel(const Platform& platform, const platform::Locale& locale);

// Whole milliseconds from one instant to a later one, truncated toward zero.
std::int64_t millisecondsBetween(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to);

}  // namespace ostrel::Transcription
