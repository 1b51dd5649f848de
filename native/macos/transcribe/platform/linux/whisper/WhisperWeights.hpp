#pragma once

// The network's parameters as float arrays: straight into the mapped file for F32 tensors,
// converted once into memory of their own for F16 and BF16 ones. Where the CPU has the half
// kernels, the matrices a decoder step reads for every token are halves instead (straight into the
// file for F16 tensors), which halves what a step reads.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/whisper/MappedFile.hpp"
#include "platform/linux/whisper/ModelConfig.hpp"

namespace ostrel::platform::whisper {

// y = x W^T + b, W stored outputs x inputs (row-major) as the file has it, in one of two forms.
struct Linear {
    const float* weight = nullptr;
    const std::uint16_t* halves = nullptr;  // set where weight is null
    const float* bias = nullptr;  // null when the layer has none
    int outputs = 0;
    int inputs = 0;
};

struct LayerNorm {
    const float* gain = nullptr;
    const float* bias = nullptr;
};

struct Attention {
    Linear query, key, value, out;
};

struct EncoderLayer {
    LayerNorm attentionNorm;
    Attention attention;
    LayerNorm feedForwardNorm;
    Linear feedForwardIn, feedForwardOut;
};

struct DecoderLayer {
    LayerNorm selfAttentionNorm;
    Attention selfAttention;
    LayerNorm crossAttentionNorm;
    Attention crossAttention;
    LayerNorm feedForwardNorm;
    Linear feedForwardIn, feedForwardOut;
};

class WhisperWeights {
public:
    // Bound to a checked header and its mapped file; throws std::bad_alloc only.
    WhisperWeights(const SafetensorsHeader& header, const ModelConfig& config, std::unique_ptr<MappedFile> file);

    const float* convolution1 = nullptr;  // width x melBins x 3
    const float* convolution1Bias = nullptr;
    const float* convolution2 = nullptr;  // width x width x 3
    const float* convolution2Bias = nullptr;
    const float* audioPositions = nullptr;  // audioContext x width
    std::vector<EncoderLayer> encoderLayers;
    LayerNorm encoderNorm;
    Linear tokenEmbedding;  // vocabularySize x width, no bias: also the output projection
    const float* textPositions = nullptr;   // textContext x width
    std::vector<DecoderLayer> decoderLayers;
    LayerNorm decoderNorm;

private:
    const float* tensor(const std::string& name);
    const std::uint16_t* halfTensor(const std::string& name);
    Linear linear(const std::string& name, int outputs, int inputs, bool bias = true);
    Linear perTokenLinear(const std::string& name, int outputs, int inputs, bool bias = true);
    LayerNorm norm(const std::string& name);
    Attention attention(const std::string& name, int width);

    bool halves_;

    const SafetensorsHeader& header_;
    std::unique_ptr<MappedFile> file_;
    std::vector<std::vector<float>> converted_;
    std::vector<std::vector<std::uint16_t>> convertedHalves_;
};

}  // namespace ostrel::platform::whisper
