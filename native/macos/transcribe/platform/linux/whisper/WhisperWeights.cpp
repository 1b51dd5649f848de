/*
 * Finds every tensor the network uses and hands out plain pointers to its values, in the mapped
 * file where type and alignment allow and in converted copies otherwise. The constructor walks the
 * encoder and then the decoder by tensor name. Where half-precision kernels are available, most
 * decoder matrices and the token embedding are kept as 16-bit halves; everything else is served as
 * floats. The pointers own nothing, so they are good only while this object keeps its mapping and
 * copies.
 */
#include "platform/linux/whisper/WhisperWeights.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/linux/whisper/HalfKernels.hpp"

namespace ostrel::platform::whisper {
namespace {

// Widens a half to a float by rebuilding its bits: the sign moves up 16 places, the 10-bit
// mantissa moves up 13 to fill the top of a 23-bit one, and the exponent is rebiased. No value is
// rounded, as every half is exactly a float.
float halfToFloat(std::uint16_t half)
{
    const std::uint32_t sign = std::uint32_t(half & 0x8000) << 16;
    std::uint32_t exponent = (half >> 10) & 0x1f;
    std::uint32_t mantissa = half & 0x3ff;
    std::uint32_t bits;
    if (exponent == 0x1f) {
        // Infinity and NaN keep an all-ones exponent; a mantissa other than zero is what makes it
        // NaN.
        bits = sign | 0x7f800000 | mantissa << 13;
    } else if (exponent != 0) {
        // 112 is the difference between the biases, 127 - 15. For 0x3C00 the exponent 15 becomes
        // 127, which is 1.0.
        bits = sign | (exponent + 112) << 23 | mantissa << 13;
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal half: normalise it into a float's wider exponent range.
        exponent = 113;
        // Shifts until the leading one reaches bit 10, where a normal number has its implied one,
        // and lowers the exponent once per shift. The smallest half, 0x0001, takes ten shifts and
        // ends at exponent 103, which is 2 to the power -24.
        while ((mantissa & 0x400) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | exponent << 23 | (mantissa & 0x3ff) << 13;
    }
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A bfloat is the upper half of a float's bits, so 0x3F80 becomes 0x3F800000, which is 1.0.
float bfloatToFloat(std::uint16_t bfloat)
{
    const std::uint32_t bits = std::uint32_t(bfloat) << 16;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

// halves_ has to be set before the body runs, since perTokenLinear() reads it to choose the form
// of each matrix.
WhisperWeights::WhisperWeights(const SafetensorsHeader& header, const ModelConfig& config,
                               std::unique_ptr<MappedFile> file)
    : halves_(halfKernelsAvailable()), header_(header), file_(std::move(file))
{
    const ModelDimensions& d = config.dimensions;
    convolution1 = tensor("model.encoder.conv1.weight");
    convolution1Bias = tensor("model.encoder.conv1.bias");
    convolution2 = tensor("model.encoder.conv2.weight");
    convolution2Bias = tensor("model.encoder.conv2.bias");
    audioPositions = tensor("model.encoder.embed_positions.weight");
    for (int layer = 0; layer < d.audioLayers; ++layer) {
        const std::string name = "model.encoder.layers." + std::to_string(layer);
        // The encoder's matrices stay floats even where half kernels exist.
        encoderLayers.push_back({norm(name + ".self_attn_layer_norm"), attention(name + ".self_attn", d.width),
                                 norm(name + ".final_layer_norm"),
                                 linear(name + ".fc1", config.encoderFeedForward, d.width),
                                 linear(name + ".fc2", d.width, config.encoderFeedForward)});
    }
    encoderNorm = norm("model.encoder.layer_norm");
    // The embedding is described as a matrix from width to vocabularySize with no bias, one row
    // per token.
    tokenEmbedding = perTokenLinear("model.decoder.embed_tokens", d.vocabularySize, d.width, false);
    textPositions = tensor("model.decoder.embed_positions.weight");
    for (int layer = 0; layer < d.textLayers; ++layer) {
        const std::string name = "model.decoder.layers." + std::to_string(layer);
        const std::string self = name + ".self_attn", cross = name + ".encoder_attn";
        // The cross-attention's keys and values are projected once a window, from the encoder's
        // output: a matrix product, where halves would only add their conversion.
        const Attention crossAttention{perTokenLinear(cross + ".q_proj", d.width, d.width),
                                       linear(cross + ".k_proj", d.width, d.width, false),
                                       linear(cross + ".v_proj", d.width, d.width),
                                       perTokenLinear(cross + ".out_proj", d.width, d.width)};
        decoderLayers.push_back({norm(name + ".self_attn_layer_norm"),
                                 {perTokenLinear(self + ".q_proj", d.width, d.width),
                                  perTokenLinear(self + ".k_proj", d.width, d.width, false),
                                  perTokenLinear(self + ".v_proj", d.width, d.width),
                                  perTokenLinear(self + ".out_proj", d.width, d.width)},
                                 norm(name + ".encoder_attn_layer_norm"), crossAttention,
                                 norm(name + ".final_layer_norm"),
                                 perTokenLinear(name + ".fc1", config.decoderFeedForward, d.width),
                                 perTokenLinear(name + ".fc2", d.width, config.decoderFeedForward)});
    }
    decoderNorm = norm("model.decoder.layer_norm");
}

// Gives a tensor as floats. An aligned F32 tensor is used in place; anything else is copied into a
// vector kept in converted_. The pointer leads to that vector's own buffer, so it stays valid when
// later tensors are added and the vectors are moved. A name the header lacks makes at() throw.
const float* WhisperWeights::tensor(const std::string& name)
{
    // Only names the shape check has already found in the header come here.
    const TensorEntry& entry = header_.tensors.at(name);
    const std::byte* bytes = file_->data() + entry.begin;
    if (entry.type == TensorType::F32) {
        // The format does not promise alignment; a misaligned F32 tensor gets a copy.
        if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(float) == 0) return reinterpret_cast<const float*>(bytes);
        std::vector<float>& copy = converted_.emplace_back((entry.end - entry.begin) / sizeof(float));
        std::memcpy(copy.data(), bytes, entry.end - entry.begin);
        return copy.data();
    }
    // F16 and BF16 both take two bytes a value, so half the byte length is the count.
    std::vector<float>& copy = converted_.emplace_back((entry.end - entry.begin) / 2);
    for (std::size_t i = 0; i < copy.size(); ++i) {
        std::uint16_t half;
        // Copied through memcpy because the mapped bytes may be misaligned for a 16-bit read.
        std::memcpy(&half, bytes + 2 * i, sizeof half);
        copy[i] = entry.type == TensorType::F16 ? halfToFloat(half) : bfloatToFloat(half);
    }
    // The pointer returned leads to the copy, so the mapped range has been read for the last time
    // here.
    file_->release(entry.begin, entry.end);
    return copy.data();
}

// The counterpart of tensor() for 16-bit halves: aligned F16 is used in place, misaligned F16 is
// copied as it stands, and F32 or BF16 is converted into convertedHalves_.
const std::uint16_t* WhisperWeights::halfTensor(const std::string& name)
{
    const TensorEntry& entry = header_.tensors.at(name);
    const std::byte* bytes = file_->data() + entry.begin;
    if (entry.type == TensorType::F16 && reinterpret_cast<std::uintptr_t>(bytes) % alignof(std::uint16_t) == 0)
        return reinterpret_cast<const std::uint16_t*>(bytes);
    const std::size_t size = (entry.end - entry.begin) / (entry.type == TensorType::F32 ? sizeof(float) : 2);
    std::vector<std::uint16_t>& copy = convertedHalves_.emplace_back(size);
    if (entry.type == TensorType::F16) {
        std::memcpy(copy.data(), bytes, entry.end - entry.begin);
    } else {
        // Through floats a row at a time, so that no float copy of the whole matrix is held.
        std::vector<float> row;
        // With 10000 values the passes take 4096, 4096 and 1808. The step is the size of the row
        // just converted, so done lands exactly on size; an empty tensor makes no pass.
        for (std::size_t done = 0; done < size; done += row.size()) {
            row.resize(std::min<std::size_t>(size - done, 4096));
            for (std::size_t i = 0; i < row.size(); ++i) {
                // The offset counts in the source's element size, four bytes for F32 and two for
                // BF16, while the output index below counts in values.
                const std::byte* value = bytes + (done + i) * (entry.type == TensorType::F32 ? sizeof(float) : 2);
                if (entry.type == TensorType::F32) {
                    std::memcpy(&row[i], value, sizeof(float));
                } else {
                    std::uint16_t bfloat;
                    std::memcpy(&bfloat, value, sizeof bfloat);
                    row[i] = bfloatToFloat(bfloat);
                }
            }
            floatsToHalves(row.data(), row.size(), copy.data() + done);
        }
    }
    file_->release(entry.begin, entry.end);
    return copy.data();
}

// Of the two weight pointers in a Linear exactly one is set, and which one tells the form of the
// matrix. The bias is always floats, or null when there is none.
Linear WhisperWeights::perTokenLinear(const std::string& name, int outputs, int inputs, bool bias)
{
    if (!halves_) return linear(name, outputs, inputs, bias);
    return {nullptr, halfTensor(name + ".weight"), bias ? tensor(name + ".bias") : nullptr, outputs, inputs};
}

Linear WhisperWeights::linear(const std::string& name, int outputs, int inputs, bool bias)
{
    return {tensor(name + ".weight"), nullptr, bias ? tensor(name + ".bias") : nullptr, outputs, inputs};
}

LayerNorm WhisperWeights::norm(const std::string& name) { return {tensor(name + ".weight"), tensor(name + ".bias")}; }

Attention WhisperWeights::attention(const std::string& name, int width)
{
    // The key projection is the one without a bias, so no bias tensor is looked up for it.
    return {linear(name + ".q_proj", width, width), linear(name + ".k_proj", width, width, false),
            linear(name + ".v_proj", width, width), linear(name + ".out_proj", width, width)};
}

}  // namespace ostrel::platform::whisper
