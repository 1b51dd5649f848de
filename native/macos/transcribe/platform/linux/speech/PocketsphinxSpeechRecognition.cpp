#include "platform/linux/speech/PocketsphinxSpeechRecognition.hpp"

#include <algorithm>
#include <cctype>

#include "platform/linux/speech/PocketsphinxAnalyzer.hpp"
#include "platform/linux/speech/PocketsphinxModel.hpp"
#include "platform/linux/speech/PocketsphinxTranscriber.hpp"
#include "platform/linux/speech/UsableProcessors.hpp"

namespace ostrel::platform {
namespace {

const char* const modelLocale = "en-US";

// The distribution ships the model and nothing can fetch one, so a missing model stays missing.
class UnavailableModelRequest : public AssetInstallationRequest {
public:
    bool downloadAndInstall() override { return false; }
};

}  // namespace

PocketsphinxSpeechRecognition::PocketsphinxSpeechRecognition(std::string modelRoot, unsigned decoderCount)
    : model_(std::make_shared<PocketsphinxModel>(modelRoot)),
      decoderCount_(decoderCount > 0 ? decoderCount : usableProcessorCount())
{
}

PocketsphinxSpeechRecognition::~PocketsphinxSpeechRecognition() = default;

bool PocketsphinxSpeechRecognition::isAvailable()
{
    // Loading is the only true test of a model; the decoder is kept for the analysis that follows.
    std::unique_ptr<PocketsphinxDecoder> decoder = model_->takeDecoder();
    const bool loaded = decoder != nullptr;
    model_->returnDecoder(std::move(decoder));
    return loaded;
}

std::optional<Locale> PocketsphinxSpeechRecognition::supportedLocale(const Locale& equivalentTo)
{
    std::string form = equivalentTo.identifier;
    for (char& character : form) {
        character = character == '_' ? '-' : char(std::tolower(static_cast<unsigned char>(character)));
    }
    if (form == "en" || form == "en-us") return Locale{modelLocale};
    return std::nullopt;
}

std::vector<Locale> PocketsphinxSpeechRecognition::installedLocales()
{
    if (!model_->isInstalled()) return {};
    return {Locale{modelLocale}};
}

AssetInstallationAnswer PocketsphinxSpeechRecognition::assetInstallationRequest(
    const std::vector<std::shared_ptr<SpeechTranscriber>>&)
{
    AssetInstallationAnswer answer;
    answer.ok = true;
    if (!model_->isInstalled()) answer.request = std::make_unique<UnavailableModelRequest>();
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

std::unique_ptr<SpeechAnalyzer> PocketsphinxSpeechRecognition::makeAnalyzer(
    std::vector<std::shared_ptr<SpeechTranscriber>> modules)
{
    std::vector<std::shared_ptr<PocketsphinxTranscriber>> transcribers;
    for (const std::shared_ptr<SpeechTranscriber>& module : modules) {
        if (auto transcriber = std::dynamic_pointer_cast<PocketsphinxTranscriber>(module)) {
            transcribers.push_back(std::move(transcriber));
        }
    }
    return std::make_unique<PocketsphinxAnalyzer>(model_, decoderCount_, std::move(transcribers));
}

}  // namespace ostrel::platform
