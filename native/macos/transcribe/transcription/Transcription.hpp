#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.hpp"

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

}  // namespace ostrel::Transcription
