#pragma once

// Speech recognition on pocketsphinx: one locale per model folder, one result per utterance found
// by the decoder's voice-activity detection. en-US comes from the distribution's package; a user
// adds a locale by unpacking a model with the same layout into a folder named after it under the
// per-user models folder. Whether a model is installed is answered from its files, at each
// question. Nothing here writes to standard error.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/SpeechRecognition.hpp"
#include "platform/linux/speech/UsableMemory.hpp"

namespace ostrel::platform {

class PocketsphinxModel;

class PocketsphinxSpeechRecognition : public SpeechRecognition {
public:
    // Where the distribution's en-US model package puts its files.
    static constexpr const char* defaultModelRoot = "/usr/share/pocketsphinx/model/en-us";
    // The per-user models folder under a home folder; empty without an absolute home.
    static std::string userModelsFolder(const std::string& home);

    // decoderCount bounds the decoders a file is split across; 0 means one per CPU this process may
    // use, counted when it is made. Fewer are loaded when the memory left to the process when it is
    // made would not hold them. An empty userModels means none.
    explicit PocketsphinxSpeechRecognition(std::string modelRoot = defaultModelRoot, unsigned decoderCount = 0,
                                           std::string userModels = "");
    ~PocketsphinxSpeechRecognition() override;

    // True: the engine is built in. Whether a locale's model is there is installedLocales' answer.
    bool isAvailable() override;
    std::optional<Locale> supportedLocale(const Locale& equivalentTo) override;
    std::vector<Locale> installedLocales() override;
    AssetInstallationAnswer assetInstallationRequest(
        const std::vector<std::shared_ptr<SpeechTranscriber>>& supporting) override;
    std::optional<AudioFormat> bestAvailableAudioFormat(
        const std::vector<std::shared_ptr<SpeechTranscriber>>& compatibleWith) override;
    std::shared_ptr<SpeechTranscriber> makeTranscriber(const TranscriberSettings& settings) override;
    std::unique_ptr<SpeechAnalyzer> makeAnalyzer(std::vector<std::shared_ptr<SpeechTranscriber>> modules) override;

    unsigned decoderLimit() const { return decoderCount_; }
    // Every folder a model may be read from, for a sandbox to leave readable.
    std::vector<std::string> modelFolders() const;

private:
    // The locales a model folder exists for (installed or not), each with that folder.
    std::map<std::string, std::string> localeFolders() const;
    std::shared_ptr<PocketsphinxModel> modelFor(const Locale& locale);

    std::string modelRoot_;
    std::string userModels_;
    unsigned decoderCount_;
    MemoryHeadroom memory_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<PocketsphinxModel>> models_;
};

}  // namespace ostrel::platform
