#pragma once

// Speech recognition on the Whisper engine. The user's settings choose the model for files and
// the one for live input; a model counts as installed when its folder passes the network's
// structure check, and installing one downloads it into the model store. The locales are those
// the model has a language for. Models are opened once, at the first analysis that needs them,
// and shared. Nothing here writes to standard error.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/SpeechRecognition.hpp"
#include "platform/linux/models/SpeechSettings.hpp"
#include "platform/linux/models/WhisperModelStore.hpp"
#include "platform/linux/whisper/WhisperEngine.hpp"

namespace ostrel::platform::whisper {

class WhisperSpeechRecognition : public SpeechRecognition {
public:
    // threads: how many the network's matrix work may use.
    WhisperSpeechRecognition(models::SpeechSettings settings, models::WhisperModelStore::Folders folders,
                             bool mayDownload, unsigned threads);

    bool isAvailable() override;
    std::optional<Locale> supportedLocale(const Locale& equivalentTo) override;
    std::vector<Locale> installedLocales() override;
    AssetInstallationAnswer assetInstallationRequest(
        const std::vector<std::shared_ptr<SpeechTranscriber>>& supporting) override;
    std::optional<AudioFormat> bestAvailableAudioFormat(
        const std::vector<std::shared_ptr<SpeechTranscriber>>& compatibleWith) override;
    std::shared_ptr<SpeechTranscriber> makeTranscriber(const TranscriberSettings& settings) override;
    std::unique_ptr<SpeechAnalyzer> makeAnalyzer(std::vector<std::shared_ptr<SpeechTranscriber>> modules) override;

    // Every folder a model may be read from, for a sandbox to leave readable.
    std::vector<std::string> modelFolders() const;

private:
    // The ".en" models know English alone.
    bool englishOnly() const;
    std::shared_ptr<const WhisperEngine> engineFor(const models::ModelChoice& choice);

    models::SpeechSettings settings_;
    models::WhisperModelStore store_;
    unsigned threads_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const WhisperEngine>> engines_;
};

}  // namespace ostrel::platform::whisper
