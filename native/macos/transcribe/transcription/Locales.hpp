#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.hpp"

// The locale a transcription job runs in: the first requested one the speech framework
// supports, and whether its model is installed.
namespace ostrel::Transcription {

// The first requested identifier the speech framework supports, as the framework's own locale.
// Identifiers after the winner are never asked about.
std::optional<platform::Locale> resolveLocale(const Platform& platform, const std::vector<std::string>& wanted);

// Whether an installed locale has exactly the same BCP 47 identifier.
bool isInstalled(const Platform& platform, const platform::Locale& locale);

// The resolved locale; ends the process with "unavailable" or "locale-unsupported" otherwise.
platform::Locale requireSupportedLocale(const Platform& platform, const std::vector<std::string>& wanted);

// Ends the process with "model-not-installed" unless the locale's model is installed.
void requireInstalledModel(const Platform& platform, const platform::Locale& locale);

}  // namespace ostrel::Transcription
