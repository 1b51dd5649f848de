/*
 * Holds the checks that stop a transcription job before any audio is touched, and the elapsed time
 * between two instants. A check that does not pass ends the process through fail, so callers go on
 * without testing a result.
 */
#include "transcription/JobSupport.hpp"

#include "output/JsonLine.hpp"
#include "transcription/Transcription.hpp"

namespace ostrel::Transcription {

platform::Locale requireSupportedLocale(const Platform& platform, const std::vector<std::string>& wanted)
{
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

std::int64_t millisecondsBetween(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to)
{
    // A gap of 1999.9 ms gives 1999.
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace ostrel::Transcription
