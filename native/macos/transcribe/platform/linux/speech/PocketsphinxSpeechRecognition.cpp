/*
 * Maps locales to model folders on disk, and from there to the models and analyzers that use them.
 * localeFolders scans the user's folder afresh at each call, and supportedLocale, installedLocales
 * and modelFor all start from its map, so they apply one rule for which copy of a locale counts.
 * modelFor keeps one PocketsphinxModel per folder under mutex_, so analyzers on the same folder
 * share its idle decoders. makeAnalyzer joins the parts: a locale picks the model, the model is
 * checked, and only then is the number of decoders settled.
 */
#include "platform/linux/speech/PocketsphinxSpeechRecognition.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "platform/linux/models/LocaleIdentifier.hpp"
#include "platform/linux/speech/DecoderMemory.hpp"
#include "platform/linux/speech/PocketsphinxAnalyzer.hpp"
#include "platform/linux/speech/PocketsphinxModel.hpp"
#include "platform/linux/speech/PocketsphinxTranscriber.hpp"
#include "platform/linux/speech/UsableProcessors.hpp"

namespace ostrel::platform {
namespace {

const char* const packagedLocale = "en-US";

// "en_us", "EN-us" and "en-US" are one locale.
std::string comparable(const std::string& identifier)
{
    std::string form = identifier;
    for (char& character : form) {
        // The cast matters: std::tolower is undefined for a negative char, which a byte outside
        // ASCII can be.
        character = character == '_' ? '-' : char(std::tolower(static_cast<unsigned char>(character)));
    }
    return form;
}

// Nothing can fetch a model: the distribution's package or the user's own copy is the only source.
class UnavailableModelRequest : public AssetInstallationRequest {
public:
    bool downloadAndInstall() override { return false; }
};

}  // namespace

std::string PocketsphinxSpeechRecognition::userModelsFolder(const std::string& home)
{
    if (home.empty() || home.front() != '/') return "";
    std::string folder = home;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // The loop above keeps at least one character, so a home of "/" arrives here whole; cleared,
    // it gives "/.local/..." instead of "//.local/...". A home of "/home/u//" has already become
    // "/home/u".
    if (folder == "/") folder.clear();
    return folder + "/.local/share/ostrel-transcribe/models";
}

PocketsphinxSpeechRecognition::PocketsphinxSpeechRecognition(std::string modelRoot, unsigned decoderCount,
                                                             std::string userModels)
    : modelRoot_(std::move(modelRoot)),
      userModels_(std::move(userModels)),
      decoderCount_(decoderCount > 0 ? decoderCount : usableProcessorCount()),
      memory_(memoryHeadroom())
{
}

PocketsphinxSpeechRecognition::~PocketsphinxSpeechRecognition() = default;

std::vector<std::string> PocketsphinxSpeechRecognition::modelFolders() const
{
    std::vector<std::string> folders{modelRoot_};
    if (!userModels_.empty()) folders.push_back(userModels_);
    return folders;
}

std::map<std::string, std::string> PocketsphinxSpeechRecognition::localeFolders() const
{
    // The packaged locale is listed without looking at the disk, so en-US counts as supported even
    // where its package is absent; installedLocales is what tests the files.
    std::map<std::string, std::string> folders{{packagedLocale, modelRoot_}};
    if (userModels_.empty()) return folders;
    std::error_code error;
    // A user folder that does not exist sets error at once, and the packaged entry alone is
    // returned.
    for (std::filesystem::directory_iterator entry(userModels_, error), end; !error && entry != end;
         entry.increment(error)) {
        // Folders named like no locale (another engine's models, a download in progress) are not ours.
        const std::optional<std::string> named = models::localeOfFolderName(entry->path().filename().string());
        // An error from is_directory skips this entry only: the increment overwrites it before the
        // loop tests error again.
        if (!named || !std::filesystem::is_directory(entry->path(), error)) continue;
        // The user's own copy of a locale wins over the package's: it is the one they put there.
        const std::string& locale = *named;
        // An incomplete en-US copy must not hide the packaged one. Other locales have no such
        // fallback, so their folders are listed even when incomplete: supported, but not
        // installed.
        if (locale == packagedLocale && !modelFilesIn(entry->path().string())) continue;
        folders[locale] = entry->path().string();
    }
    return folders;
}

bool PocketsphinxSpeechRecognition::isAvailable()
{
    return true;
}

std::optional<Locale> PocketsphinxSpeechRecognition::supportedLocale(const Locale& equivalentTo)
{
    const std::string wanted = comparable(equivalentTo.identifier);
    if (wanted.empty()) return std::nullopt;
    const std::map<std::string, std::string> folders = localeFolders();
    for (const auto& [locale, folder] : folders) {
        if (comparable(locale) == wanted) return Locale{locale};
    }
    // A language alone stands for its first locale: "en" is en-US.
    for (const auto& [locale, folder] : folders) {
        // The whole wanted form is compared with the language part, so "en" matches en-US but
        // "en-AU" does not. The map is sorted, so if it held en-GB as well, "en" would give en-GB.
        if (comparable(locale).substr(0, comparable(locale).find('-')) == wanted) return Locale{locale};
    }
    return std::nullopt;
}

std::vector<Locale> PocketsphinxSpeechRecognition::installedLocales()
{
    std::vector<Locale> installed;
    for (const auto& [locale, folder] : localeFolders()) {
        if (modelFilesIn(folder)) installed.push_back(Locale{locale});
    }
    return installed;
}

AssetInstallationAnswer PocketsphinxSpeechRecognition::assetInstallationRequest(
    const std::vector<std::shared_ptr<SpeechTranscriber>>& supporting)
{
    AssetInstallationAnswer answer;
    // A missing model is no error here: ok stays true and the answer carries a request, whose
    // downloadAndInstall then returns false. Without a request, every transcriber's locale is
    // installed.
    answer.ok = true;
    const std::vector<Locale> installed = installedLocales();
    for (const std::shared_ptr<SpeechTranscriber>& transcriber : supporting) {
        const std::string wanted = transcriber->settings().locale.bcp47Identifier();
        const bool present = std::any_of(installed.begin(), installed.end(),
                                         [&](const Locale& locale) { return locale.bcp47Identifier() == wanted; });
        if (!present) answer.request = std::make_unique<UnavailableModelRequest>();
    }
    return answer;
}

std::optional<AudioFormat> PocketsphinxSpeechRecognition::bestAvailableAudioFormat(
    const std::vector<std::shared_ptr<SpeechTranscriber>>&)
{
    return PocketsphinxAnalyzer::inputFormat();
}

std::shared_ptr<SpeechTranscriber> PocketsphinxSpeechRecognition::makeTranscriber(const TranscriberSettings& settings)
{
    return std::make_shared<PocketsphinxTranscriber>(settings);
}

std::shared_ptr<PocketsphinxModel> PocketsphinxSpeechRecognition::modelFor(const Locale& locale)
{
    const std::map<std::string, std::string> folders = localeFolders();
    const auto found = folders.find(locale.bcp47Identifier());
    // A locale with no folder gets a model on the empty path, where no files are found, so the
    // result is never null and the failure shows when a decoder is asked for.
    const std::string folder = found == folders.end() ? std::string() : found->second;
    std::lock_guard lock(mutex_);
    // Keyed by folder, not locale: if a user's copy later takes over a locale, it gets a model of
    // its own, and analyzers made earlier keep theirs.
    std::shared_ptr<PocketsphinxModel>& model = models_[folder];
    if (!model) model = std::make_shared<PocketsphinxModel>(folder);
    return model;
}

std::unique_ptr<SpeechAnalyzer> PocketsphinxSpeechRecognition::makeAnalyzer(
    std::vector<std::shared_ptr<SpeechTranscriber>> modules)
{
    std::vector<std::shared_ptr<PocketsphinxTranscriber>> transcribers;
    for (const std::shared_ptr<SpeechTranscriber>& module : modules) {
        // Modules of another transcriber type are left out without an error.
        if (auto transcriber = std::dynamic_pointer_cast<PocketsphinxTranscriber>(module)) {
            transcribers.push_back(std::move(transcriber));
        }
    }
    // One analyzer uses one model, so the first transcriber's locale decides for all of them.
    const Locale locale = transcribers.empty() ? Locale{packagedLocale} : transcribers.front()->settings().locale;
    std::shared_ptr<PocketsphinxModel> model = modelFor(locale);
    // The model's trial load forks: here, before the job starts the threads that feed the analyzer.
    if (model) model->isTrusted();
    // These are the files in the folder, so the full dictionary is counted even when the trusted
    // model reads a cut one. With no files there is nothing to measure and decoderCount_ passes
    // unreduced.
    const std::optional<PocketsphinxModelFiles> files = model ? modelFilesIn(model->folder()) : std::nullopt;
    const unsigned decoders = files ? decodersThatFit(memory_, modelFileBytes(*files), decoderCount_) : decoderCount_;
    return std::make_unique<PocketsphinxAnalyzer>(std::move(model), decoders, std::move(transcribers));
}

}  // namespace ostrel::platform
