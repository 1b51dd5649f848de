/*
 * Reads the network's sizes from JSON and checks a safetensors header against the tensor shapes
 * those sizes imply. readModelConfig bounds each size before it is used, expectedTensors expands
 * the result into names and shapes layer by layer, and headerMatches looks each of them up in the
 * header. Bad input comes back as nullopt or false, so a caller has to test the configuration
 * before passing it on.
 */
#include "platform/linux/whisper/ModelConfig.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace ostrel::platform::whisper {
namespace {

// Beyond any published Whisper size; keeps products of sizes far from overflow.
constexpr std::int64_t largestSize = 1 << 20;

// Writes size only on success. A number written as a float, such as 80.0, is refused because it is
// not an integer type in the parsed JSON. An unsigned value beyond the int64 range turns negative
// in the conversion and fails the range test, and the upper bound makes the narrowing to int
// lossless.
bool readSize(const nlohmann::json& config, const char* key, int& size)
{
    const auto value = config.find(key);
    if (value == config.end() || !value->is_number_integer()) return false;
    const std::int64_t number = value->get<std::int64_t>();
    if (number <= 0 || number > largestSize) return false;
    size = int(number);
    return true;
}

using Shapes = std::vector<std::pair<std::string, std::vector<std::int64_t>>>;

// The shape lists outputs before inputs, so a layer from 4 inputs to 8 outputs is expected as {8,
// 4}, with a bias of {8}.
void addLinear(Shapes& shapes, const std::string& name, std::int64_t outputs, std::int64_t inputs, bool bias = true)
{
    shapes.emplace_back(name + ".weight", std::vector<std::int64_t>{outputs, inputs});
    if (bias) shapes.emplace_back(name + ".bias", std::vector<std::int64_t>{outputs});
}

void addNorm(Shapes& shapes, const std::string& name, std::int64_t width)
{
    shapes.emplace_back(name + ".weight", std::vector<std::int64_t>{width});
    shapes.emplace_back(name + ".bias", std::vector<std::int64_t>{width});
}

// Every projection is width x width because the heads share the width between them. The key
// projection is listed without a bias, so a file need not hold one.
void addAttention(Shapes& shapes, const std::string& name, std::int64_t width)
{
    addLinear(shapes, name + ".q_proj", width, width);
    addLinear(shapes, name + ".k_proj", width, width, false);
    addLinear(shapes, name + ".v_proj", width, width);
    addLinear(shapes, name + ".out_proj", width, width);
}

}  // namespace

std::optional<ModelConfig> readModelConfig(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    // With exceptions turned off, a parse error gives a discarded value. That is not an object
    // either, so the next test catches both broken JSON and JSON of another kind.
    const nlohmann::json config = nlohmann::json::parse(text, nullptr, false);
    if (!config.is_object()) return std::nullopt;
    ModelConfig result;
    ModelDimensions& d = result.dimensions;
    // The chain stops at the first missing or out-of-range size, and the partly filled result is
    // dropped.
    if (!readSize(config, "num_mel_bins", d.melBins) || !readSize(config, "max_source_positions", d.audioContext) ||
        !readSize(config, "encoder_layers", d.audioLayers) || !readSize(config, "encoder_attention_heads", d.audioHeads) ||
        !readSize(config, "max_target_positions", d.textContext) || !readSize(config, "decoder_layers", d.textLayers) ||
        !readSize(config, "decoder_attention_heads", d.textHeads) || !readSize(config, "d_model", d.width) ||
        !readSize(config, "vocab_size", d.vocabularySize) ||
        !readSize(config, "encoder_ffn_dim", result.encoderFeedForward) ||
        !readSize(config, "decoder_ffn_dim", result.decoderFeedForward))
        return std::nullopt;
    // readSize let only positive head counts through, so neither remainder divides by zero. A
    // width of 1280 with 20 heads passes and gives 64 columns per head; with 24 heads it leaves 8
    // and is refused.
    if (d.width % d.audioHeads != 0 || d.width % d.textHeads != 0) return std::nullopt;
    return result;
}

Shapes expectedTensors(const ModelConfig& config)
{
    const ModelDimensions& d = config.dimensions;
    Shapes shapes;
    // Convolution weights are laid out as output channels, input channels, kernel width: the first
    // layer takes the mel bins to the model's width with a kernel of 3.
    shapes.emplace_back("model.encoder.conv1.weight", std::vector<std::int64_t>{d.width, d.melBins, 3});
    shapes.emplace_back("model.encoder.conv1.bias", std::vector<std::int64_t>{d.width});
    shapes.emplace_back("model.encoder.conv2.weight", std::vector<std::int64_t>{d.width, d.width, 3});
    shapes.emplace_back("model.encoder.conv2.bias", std::vector<std::int64_t>{d.width});
    shapes.emplace_back("model.encoder.embed_positions.weight", std::vector<std::int64_t>{d.audioContext, d.width});
    for (int layer = 0; layer < d.audioLayers; ++layer) {
        const std::string name = "model.encoder.layers." + std::to_string(layer);
        addNorm(shapes, name + ".self_attn_layer_norm", d.width);
        addAttention(shapes, name + ".self_attn", d.width);
        addNorm(shapes, name + ".final_layer_norm", d.width);
        // fc1 goes from the model's width to the feed-forward width and fc2 comes back, so their
        // weight shapes mirror each other.
        addLinear(shapes, name + ".fc1", config.encoderFeedForward, d.width);
        addLinear(shapes, name + ".fc2", d.width, config.encoderFeedForward);
    }
    addNorm(shapes, "model.encoder.layer_norm", d.width);
    // No separate output projection is listed, so its absence from a file does not fail the match.
    shapes.emplace_back("model.decoder.embed_tokens.weight", std::vector<std::int64_t>{d.vocabularySize, d.width});
    shapes.emplace_back("model.decoder.embed_positions.weight", std::vector<std::int64_t>{d.textContext, d.width});
    for (int layer = 0; layer < d.textLayers; ++layer) {
        const std::string name = "model.decoder.layers." + std::to_string(layer);
        addNorm(shapes, name + ".self_attn_layer_norm", d.width);
        addAttention(shapes, name + ".self_attn", d.width);
        // The decoder's second attention, over the encoder's output, has a norm of its own.
        // Encoder and decoder share one width, so its projections are square too.
        addNorm(shapes, name + ".encoder_attn_layer_norm", d.width);
        addAttention(shapes, name + ".encoder_attn", d.width);
        addNorm(shapes, name + ".final_layer_norm", d.width);
        addLinear(shapes, name + ".fc1", config.decoderFeedForward, d.width);
        addLinear(shapes, name + ".fc2", d.width, config.decoderFeedForward);
    }
    addNorm(shapes, "model.decoder.layer_norm", d.width);
    return shapes;
}

// Tensors in the header that are not expected are ignored, and element types are not compared.
// Extents must agree in order, so a transposed matrix fails.
bool headerMatches(const SafetensorsHeader& header, const ModelConfig& config)
{
    for (const auto& [name, shape] : expectedTensors(config)) {
        const auto found = header.tensors.find(name);
        if (found == header.tensors.end() || found->second.shape != shape) return false;
    }
    return true;
}

}  // namespace ostrel::platform::whisper
