/*
 * Builds a small model with pseudo-random weights and writes it as a config and a safetensors file
 * in one of three number formats. The constructor takes tensor names and shapes from
 * expectedTensors, and writeModel looks the shapes up there again, so both follow the same config.
 * Test hooks can alter the header before it is measured or the finished bytes afterwards.
 */
#include "SyntheticModel.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "support/Files.hpp"

namespace ostrel::testing {
namespace {

std::uint16_t halfBits(float value)
{
    // Only values of the form k / 1024, |k| < 256, come here: normal halves, no rounding.
    if (value == 0.0f) return 0;
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint32_t sign = (bits >> 16) & 0x8000;
    // Single precision biases the exponent by 127 and half by 15, hence 112. For 1/1024 the stored
    // 117 becomes 5; the smallest normal half has 1.
    const std::uint32_t exponent = ((bits >> 23) & 0xff) - 112;
    return std::uint16_t(sign | exponent << 10 | ((bits >> 13) & 0x3ff));
}

std::uint16_t bfloatBits(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // Plain truncation loses nothing here: numerators up to 255 need eight significant bits, and
    // bfloat16 keeps an implied one plus seven.
    return std::uint16_t(bits >> 16);
}

}  // namespace

SyntheticModel::SyntheticModel(int width, int heads)
{
    configJson = {{"num_mel_bins", 8},               {"max_source_positions", 6}, {"encoder_layers", 2},
                  {"encoder_attention_heads", heads}, {"max_target_positions", 10}, {"decoder_layers", 2},
                  {"decoder_attention_heads", heads}, {"d_model", width},           {"vocab_size", 40},
                  {"encoder_ffn_dim", 32},            {"decoder_ffn_dim", 24}};
    // The same numbers as configJson, in positional order; change both together, or the file's
    // config will not match its tensors.
    config.dimensions = {8, 6, 2, heads, 10, 2, heads, width, 40};
    config.encoderFeedForward = 32;
    config.decoderFeedForward = 24;
    // The fixed seed repeats the same weights on each run with a given standard library. The
    // values also depend on the order in which expectedTensors lists the tensors.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> numerator(-255, 255);
    for (const auto& [name, shape] : platform::whisper::expectedTensors(config)) {
        std::size_t count = 1;
        // A tensor with no extents keeps the count of 1, a single value.
        for (const std::int64_t extent : shape) count *= std::size_t(extent);
        std::vector<float>& values = tensors[name];
        for (std::size_t i = 0; i < count; ++i) values.push_back(float(numerator(random)) / 1024.0f);
    }
}

void writeModel(const SyntheticModel& model, const std::string& folder, const std::string& dtype,
                const ModelDamage& damage)
{
    writeFile(folder + "/config.json", model.configJson.dump());
    nlohmann::json header = {{"__metadata__", {{"format", "pt"}}}};
    std::string data;
    for (const auto& [name, values] : model.tensors) {
        const std::size_t begin = data.size();
        for (const float value : values) {
            if (dtype == "F32") {
                char bytes[4];
                std::memcpy(bytes, &value, 4);
                data.append(bytes, 4);
            } else {
                const std::uint16_t bits = dtype == "F16" ? halfBits(value) : bfloatBits(value);
                // Low byte first, as safetensors stores its numbers.
                data.push_back(char(bits & 0xff));
                data.push_back(char(bits >> 8));
            }
        }
        std::vector<std::int64_t> shape;
        for (const auto& [expected, expectedShape] : platform::whisper::expectedTensors(model.config))
            if (expected == name) shape = expectedShape;
        // Offsets count from the start of the data section, not of the file, so they hold whatever
        // the header's length.
        header[name] = {{"dtype", dtype}, {"shape", shape}, {"data_offsets", {begin, data.size()}}};
    }
    // Runs before the length is taken, so a changed header still gets a matching length prefix. To
    // break the prefix itself, use the bytes hook.
    if (damage.header) damage.header(header);
    const std::string text = header.dump();
    std::string bytes;
    // The prefix is the header's length as eight little-endian bytes: 300 is written as 2C 01 and
    // six zeros.
    for (int i = 0; i < 8; ++i) bytes.push_back(char((std::uint64_t(text.size()) >> (8 * i)) & 0xff));
    bytes += text + data;
    if (damage.bytes) damage.bytes(bytes);
    writeFile(folder + "/model.safetensors", bytes);
}

std::string tinyModelFolder()
{
    const char* folder = std::getenv("OSTREL_TEST_WHISPER_TINY");
    if (folder == nullptr || *folder == '\0') {
        ADD_FAILURE() << "OSTREL_TEST_WHISPER_TINY names no folder: set it to a whisper-tiny download";
        // ADD_FAILURE does not end the test, so the caller still needs a path to go on with.
        return "/nonexistent";
    }
    return folder;
}

}  // namespace ostrel::testing
