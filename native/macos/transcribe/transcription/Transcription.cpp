/*
 * Each job settles on one supported locale, asks the platform about its speech model and reports
 * the outcome as JSON. Neither returns to its caller: probe ends in emit, prepare in emit or fail.
 * probe just looks, while prepare may download.
 */
#include "transcription/Transcription.hpp"

#include "output/JsonLine.hpp"
#include "transcription/Locales.hpp"

namespace ostrel::Transcription {
namespace {

constexpr const char* couldNotInstall = "Could not install the speech model.";

}  // namespace

void probe(const Platform& platform, const std::vector<std::string>& wanted)
{
    const platform::Locale locale = requireSupportedLocale(platform, wanted);
    const bool installed = isInstalled(platform, locale);
    emit({{"supported", true}, {"locale", locale.bcp47Identifier()}, {"installed", installed}}, 0);
}

void prepare(const Platform& platform, const std::vector<std::string>& wanted)
{
    const platform::Locale locale = requireSupportedLocale(platform, wanted);
    platform::TranscriberSettings settings;
    settings.locale = locale;
    settings.preset = platform::TranscriberPreset::transcription;
    // The request below is made for a transcriber, so one is built here from the locale and preset
    // without transcribing anything.
    const std::shared_ptr<platform::SpeechTranscriber> transcriber = platform.speech.makeTranscriber(settings);
    // The framework alone says what is missing: no request back means the model is already there.
    platform::AssetInstallationAnswer answer = platform.speech.assetInstallationRequest({transcriber});
    // Checked before the request: a failed answer with no request would otherwise pass for a model
    // already installed.
    if (!answer.ok) fail(Failure::failed, couldNotInstall);
    if (answer.request && !answer.request->downloadAndInstall()) fail(Failure::failed, couldNotInstall);
    emit({{"ok", true}, {"locale", locale.bcp47Identifier()}, {"installed", true}}, 0);
}

}  // namespace ostrel::Transcription
