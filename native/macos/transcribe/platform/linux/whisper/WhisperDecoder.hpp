#pragma once

// The text decoder over one encoded window, for a batch of sequences that share the window: every
// step runs all sequences' new tokens through each weight matrix together, so beams cost little
// more weight reading than one sequence. Each sequence keeps its own self-attention keys and
// values; the cross-attention's come from the window.

#include <memory>
#include <span>
#include <vector>

#include "platform/linux/whisper/EncodedWindow.hpp"
#include "platform/linux/whisper/WhisperNetwork.hpp"
#include "platform/linux/whisper/WhisperWeights.hpp"

namespace ostrel::platform::whisper {

class WhisperDecoder final : public DecoderState {
public:
    WhisperDecoder(const WhisperWeights& weights, const ModelDimensions& dimensions, unsigned threads,
                   std::shared_ptr<const EncodedWindow> audio, int sequences, std::span<const AttentionHead> recordedHeads);

    std::span<const float> advance(std::span<const int> tokens, int count) override;
    int length() const override { return length_; }
    void truncate(int length) override;
    void reorder(std::span<const int> sources) override;
    std::vector<float> recordedCrossAttention() const override;

private:
    void checkStep(std::span<const int> tokens, int count) const;
    void selfAttention(const DecoderLayer& layer, std::size_t layerIndex, int count);
    void crossAttention(const DecoderLayer& layer, int layerIndex, int count);
    std::vector<float>& cache(std::vector<std::vector<float>>& caches, std::size_t layer, int sequence)
    {
        return caches[layer * std::size_t(sequences_) + std::size_t(sequence)];
    }

    const WhisperWeights& weights_;
    const ModelDimensions& dimensions_;
    unsigned threads_;
    std::shared_ptr<const EncodedWindow> audio_;
    int sequences_;
    std::vector<AttentionHead> recordedHeads_;
    int length_ = 0;
    // Per layer and sequence: length_ x width.
    std::vector<std::vector<float>> keys_;
    std::vector<std::vector<float>> values_;
    // Per sequence: length_ x recorded heads x audio frames.
    std::vector<std::vector<float>> recorded_;
    // Scratch for one step: rows are sequence-major (all of sequence 0's new tokens first).
    std::vector<float> x_, normed_, queries_, keysStep_, valuesStep_, attended_, hidden_, weightsScratch_, logits_;
};

}  // namespace ostrel::platform::whisper
