/*
 * Connects the speech recognition interface to Whisper models chosen in the settings. The model
 * store says which folder, if any, holds a choice; locales and installation requests are answered
 * from that without opening a network. Analyzers get a callback instead of an engine, and
 * engineFor() opens the model when that callback is first used. Opened engines stay in a map under
 * a mutex, so later analyses share them.
 */
#include "platform/linux/whisper/WhisperSpeechRecognition.hpp"

#include <algorithm>

#include "platform/linux/models/WhisperLocales.hpp"
#include "platform/linux/whisper/WhisperAnalyzer.hpp"
#include "platform/linux/whisper/WhisperTranscriber.hpp"

namespace ostrel::platform::whisper {

WhisperSpeechRecognition::WhisperSpeechRecognition(models::SpeechSettings settings,
                                                   models::WhisperModelStore::Folders folders, bool mayDownload,
                                                   unsigned threads)
    : settings_(std::move(settings)),
      store_(std::move(folders), &WhisperNetwork::looksWhole, mayDownload),
      threads_(std::max(threads, 1u))
{
}

bool WhisperSpeechRecognition::englishOnly() const
{
    // The file model alone decides, even for live input: with a file model named "base.en" the
    // live model is also offered for English only.
    return settings_.fileModel.name.ends_with(".en");
}

std::vector<std::string> WhisperSpeechRecognition::modelFolders() const
{
    std::vector<std::string> folders = store_.readableFolders();
    // A model the user names by its folder is read from there.
    for (const models::ModelChoice& choice : {settings_.fileModel, settings_.liveModel}) {
        if (choice.name.starts_with('/')) folders.push_back(choice.name);
    }
    return folders;
}

bool WhisperSpeechRecognition::isAvailable()
{
    return true;
}

std::optional<Locale> WhisperSpeechRecognition::supportedLocale(const Locale& equivalentTo)
{
    const std::optional<std::string> locale = models::supportedWhisperLocale(equivalentTo.identifier, englishOnly());
    if (!locale) return std::nullopt;
    return Locale{*locale};
}

std::vector<Locale> WhisperSpeechRecognition::installedLocales()
{
    std::vector<Locale> installed;
    // Without the file model no locale counts as installed, whether or not the live model is
    // there.
    if (!store_.installedFolder(settings_.fileModel)) return installed;
    for (const std::string& locale : models::allWhisperLocales(englishOnly())) installed.push_back(Locale{locale});
    return installed;
}

AssetInstallationAnswer WhisperSpeechRecognition::assetInstallationRequest(
    const std::vector<std::shared_ptr<SpeechTranscriber>>& supporting)
{
    AssetInstallationAnswer answer;
    answer.ok = true;
    const bool anyLive = std::any_of(supporting.begin(), supporting.end(), [](const auto& transcriber) {
        return transcriber->settings().reporting.volatileResults;
    });
    // The live model matters only if some transcriber wants volatile results. The loop stops at
    // the first missing model, so when both are missing the answer requests the file model, and a
    // further call is needed to learn of the live one.
    for (const models::ModelChoice* choice : {&settings_.fileModel, anyLive ? &settings_.liveModel : nullptr}) {
        if (choice && !store_.installedFolder(*choice)) {
            answer.request = store_.installRequest(*choice);
            break;
        }
    }
    return answer;
}

std::optional<AudioFormat> WhisperSpeechRecognition::bestAvailableAudioFormat(
    const std::vector<std::shared_ptr<SpeechTranscriber>>&)
{
    return WhisperAnalyzer::inputFormat();
}

std::shared_ptr<SpeechTranscriber> WhisperSpeechRecognition::makeTranscriber(const TranscriberSettings& settings)
{
    return std::make_shared<WhisperTranscriber>(settings);
}

std::shared_ptr<const WhisperEngine> WhisperSpeechRecognition::engineFor(const models::ModelChoice& choice)
{
    const std::optional<std::string> folder = store_.installedFolder(choice);
    if (!folder) return nullptr;
    // The lock is held while the model opens, so two threads asking for the same folder cannot
    // both load it. Keying by folder lets the file and live choices share an engine when they
    // resolve to the same one. A failed open leaves null in the map, and the next call tries
    // again.
    std::lock_guard lock(mutex_);
    std::shared_ptr<const WhisperEngine>& engine = engines_[*folder];
    if (!engine) engine = WhisperEngine::open(*folder, threads_);
    return engine;
}

std::unique_ptr<SpeechAnalyzer> WhisperSpeechRecognition::makeAnalyzer(
    std::vector<std::shared_ptr<SpeechTranscriber>> modules)
{
    std::vector<std::shared_ptr<WhisperTranscriber>> transcribers;
    for (const std::shared_ptr<SpeechTranscriber>& module : modules) {
        // Transcribers of another type are left out.
        if (auto transcriber = std::dynamic_pointer_cast<WhisperTranscriber>(module)) {
            transcribers.push_back(std::move(transcriber));
        }
    }
    // The first transcriber's locale sets the language for all of them; with no transcriber or an
    // unsupported locale the language is an empty string.
    const std::optional<std::string> locale =
        transcribers.empty() ? std::nullopt
                             : models::supportedWhisperLocale(transcribers.front()->settings().locale.identifier,
                                                              englishOnly());
    std::string language = locale ? models::whisperLanguageOf(*locale) : std::string();
    // The callback captures this, so it must not be called after this object is gone.
    EngineSource engines = [this](bool live) { return engineFor(live ? settings_.liveModel : settings_.fileModel); };
    return std::make_unique<WhisperAnalyzer>(std::move(engines), std::move(language), std::move(transcribers));
}

}  // namespace ostrel::platform::whisper
