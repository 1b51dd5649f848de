/*
 * Chooses the locale for a job and checks that its model is installed, asking the speech framework
 * both times. The locale that comes out of the first step is the one to pass to the second, since
 * installed models are matched by identifier.
 */
#include "transcription/Locales.hpp"

#include <algorithm>

#include "output/JsonLine.hpp"

namespace ostrel::Transcription {

std::optional<platform::Locale> resolveLocale(const Platform& platform, const std::vector<std::string>& wanted)
{
    for (const std::string& identifier : wanted) {
        // The identifier goes to the framework as written: it alone decides what is equivalent.
        if (std::optional<platform::Locale> supported = platform.speech.supportedLocale(platform::Locale{identifier})) {
            return supported;
        }
    }
    // Also reached for an empty list, which the caller then reports as an unsupported locale.
    return std::nullopt;
}

bool isInstalled(const Platform& platform, const platform::Locale& locale)
{
    const std::string wanted = locale.bcp47Identifier();
    const std::vector<platform::Locale> installed = platform.speech.installedLocales();
    // The match is on the whole identifier: an installed "en-GB" does not serve "en-US".
    return std::any_of(installed.begin(), installed.end(),
                       [&](const platform::Locale& candidate) { return candidate.bcp47Identifier() == wanted; });
}

platform::Locale requireSupportedLocale(const Platform& platform, const std::vector<std::string>& wanted)
{
    // Asked first, so a Mac without speech recognition is not reported as lacking the language.
    if (!platform.speech.isAvailable()) fail(Failure::unavailable, "Speech recognition is not available on this Mac.");
    std::optional<platform::Locale> locale = resolveLocale(platform, wanted);
    if (!locale) fail(Failure::localeUnsupported, "No transcriber for the languages requested.");
    return *locale;
}

void requireInstalledModel(const Platform& platform, const platform::Locale& locale)
{
    if (!isInstalled(platform, locale)) {
        fail(Failure::modelNotInstalled, "The speech model has not been installed yet.");
    }
}

}  // namespace ostrel::Transcription
