#pragma once

// One window through the encoder: its features, and the keys and values every decoder layer's
// cross-attention reads, computed here once instead of at every decoding step.

#include <span>
#include <vector>

#include "platform/linux/whisper/WhisperNetwork.hpp"
#include "platform/linux/whisper/WhisperWeights.hpp"

namespace ostrel::platform::whisper {

class EncodedWindow final : public EncodedAudio {
public:
    // Runs the encoder; mel is checked by the caller.
    EncodedWindow(const WhisperWeights& weights, const ModelDimensions& dimensions, const MelSpectrogram& mel);

    int frames() const override { return frames_; }
    // frames x width, after the encoder's final layer norm.
    std::span<const float> features() const { return features_; }
    // Whether the decoder of a network of these dimensions can read this window.
    bool fits(const ModelDimensions& dimensions) const
    {
        return features_.size() == std::size_t(frames_) * dimensions.width &&
               crossKeys_.size() == std::size_t(dimensions.textLayers);
    }
    const float* crossKeys(int layer) const { return crossKeys_[layer].data(); }
    const float* crossValues(int layer) const { return crossValues_[layer].data(); }

private:
    int frames_;
    std::vector<float> features_;
    std::vector<std::vector<float>> crossKeys_;
    std::vector<std::vector<float>> crossValues_;
};

}  // namespace ostrel::platform::whisper
