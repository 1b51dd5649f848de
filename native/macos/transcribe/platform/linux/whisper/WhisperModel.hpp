/*
 * Holds in one object what encoding and decoding read: the header, the configuration, the weights
 * and a thread count. The calls are const and work from these members, which are set once in the
 * constructor.
 */
#pragma once

// An opened model folder: its checked header, configuration and the weights mapped from it.

#include <memory>

#include "platform/linux/whisper/ModelConfig.hpp"
#include "platform/linux/whisper/SafetensorsHeader.hpp"
#include "platform/linux/whisper/WhisperNetwork.hpp"
#include "platform/linux/whisper/WhisperWeights.hpp"

namespace ostrel::platform::whisper {

class WhisperModel final : public WhisperNetwork {
public:
    WhisperModel(SafetensorsHeader header, ModelConfig config, std::unique_ptr<MappedFile> file, unsigned threads);

    const ModelDimensions& dimensions() const override { return config_.dimensions; }
    std::shared_ptr<const EncodedAudio> encode(const MelSpectrogram& mel) const override;
    std::unique_ptr<DecoderState> startDecoding(std::shared_ptr<const EncodedAudio> audio, int sequences,
                                                std::span<const AttentionHead> recordedHeads) const override;

private:
    // The order of these members matters: weights_ is built from header_ and config_, so both have
    // to be declared before it.
    SafetensorsHeader header_;
    ModelConfig config_;
    WhisperWeights weights_;
    unsigned threads_;
};

}  // namespace ostrel::platform::whisper
