#pragma once

// Speech recognition on pocketsphinx: one locale per installed acoustic model (en-US), one result
// per utterance found by the decoder's voice-activity detection. Nothing here writes to standard
// error.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/SpeechRecognition.hpp"

namespace ostrel::platform {

class PocketsphinxModel;

class PocketsphinxSpeechRecognition : public SpeechRecognition {
public:
    // Where the distribution's en-US model package puts its files.
    static constexpr const char* defaultModelRoot = "/usr/share/pocketsphinx/model/en-us";

    // decoderCount bounds the decoders a file is split across; 0 means one per CPU this process may
    // use, counted when it is made.
    explicit PocketsphinxSpeechRecognition(std::string modelRoot = defaultModelRoot, unsigned decoderCount = 0);
    ~PocketsphinxSpeechRecognition() override;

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

private:
    std::shared_ptr<PocketsphinxModel> model_;
    unsigned decoderCount_;
};

}  // namespace ostrel::platform
