#pragma once

// One model folder opened for transcription: its network and its vocabulary, read once and shared
// by every analysis that uses the model.

#include <memory>
#include <string>

#include "platform/linux/whisper/LongFormTranscription.hpp"
#include "platform/linux/whisper/WhisperNetwork.hpp"
#include "platform/linux/whisper/WhisperVocabulary.hpp"

namespace ostrel::platform::whisper {

class WhisperEngine {
public:
    // Null when the folder holds no whole model; throws std::bad_alloc when memory runs out.
    static std::shared_ptr<const WhisperEngine> open(const std::string& folder, unsigned threads);

    WhisperEngine(std::unique_ptr<WhisperNetwork> network, WhisperVocabulary vocabulary)
        : network_(std::move(network)), vocabulary_(std::move(vocabulary))
    {
    }

    const WhisperNetwork& network() const { return *network_; }
    const WhisperVocabulary& vocabulary() const { return vocabulary_; }

private:
    std::unique_ptr<WhisperNetwork> network_;
    WhisperVocabulary vocabulary_;
};

// The windows of a long-form transcription through the network: each window's log-mel
// spectrogram, its encoding, and decoders over it.
class NetworkWindows : public WindowModel {
public:
    explicit NetworkWindows(const WhisperEngine& engine) : engine_(engine) {}

    int textContext() const override { return engine_.network().dimensions().textContext; }
    void encode(std::span<const float> window) override;
    std::unique_ptr<DecoderState> startDecoding(bool recording) override;

private:
    const WhisperEngine& engine_;
    std::shared_ptr<const EncodedAudio> audio_;
};

}  // namespace ostrel::platform::whisper
