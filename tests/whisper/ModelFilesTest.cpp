/*
 * Checks that a model folder is accepted only when its weights and configuration agree, and that
 * the stored precision does not change the results. The refusal tests write a whole synthetic
 * model into a scratch folder, damage it, and require both the quick check and the real opening to
 * turn it down. The remaining tests open the tiny model to compare its dimensions, and run one
 * small input through the same weights stored in three number formats.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "SyntheticModel.hpp"
#include "platform/linux/whisper/EncodedWindow.hpp"
#include "platform/linux/whisper/WhisperNetwork.hpp"
#include "support/Files.hpp"
#include "support/ScratchFolder.hpp"

namespace ostrel::testing {
namespace {

using platform::whisper::EncodedWindow;
using platform::whisper::MelSpectrogram;
using platform::whisper::WhisperNetwork;

// Most header cases damage this tensor. It has two extents that differ, so swapping them gives a
// wrong shape with an unchanged element count.
const char* const someTensor = "model.decoder.layers.1.fc1.weight";

struct DamageCase {
    const char* name;
    // The first member edits the parsed JSON header, the second the bytes of the file; each case
    // sets one and leaves the other empty.
    ModelDamage damage;
};

// Overwrites the eight-byte little-endian length at the start of a safetensors file, lowest byte
// first: 300 becomes 0x2c, 0x01 and six zeros. The string must already hold eight bytes.
void setLength(std::string& bytes, std::uint64_t length)
{
    for (int i = 0; i < 8; ++i) bytes[std::size_t(i)] = char((length >> (8 * i)) & 0xff);
}

const std::vector<DamageCase>& damageCases()
{
    // Several cases aim at arithmetic that wraps. A header length of b.size() ends eight bytes
    // past the file, because the length field comes first. The length near 2^64 is 2^64 - 4, and
    // adding those eight bytes wraps to 4, which looks in range. In the huge shape 2^62 * 4 wraps
    // to 0 in 64 bits. The byte at index 8 is the first of the header, so replacing it spoils the
    // JSON.
    static const std::vector<DamageCase> cases = {
        {"cut short by one byte", {{}, [](std::string& b) { b.pop_back(); }}},
        {"cut inside the header", {{}, [](std::string& b) { b.resize(100); }}},
        {"shorter than the length field", {{}, [](std::string& b) { b.resize(5); }}},
        {"empty", {{}, [](std::string& b) { b.clear(); }}},
        {"header length past the end", {{}, [](std::string& b) { setLength(b, b.size()); }}},
        {"header length near 2^64", {{}, [](std::string& b) { setLength(b, ~std::uint64_t(0) - 3); }}},
        {"header not JSON", {{}, [](std::string& b) { b[8] = '#'; }}},
        {"header a JSON array", {[](nlohmann::json& h) { h = nlohmann::json::array({1, 2}); }, {}}},
        {"overlapping offsets",
         {[](nlohmann::json& h) {
              // Two same-sized tensors sharing bytes: each range alone is plausible.
              h["model.decoder.layers.1.fc2.bias"]["data_offsets"] = h["model.decoder.layers.0.fc2.bias"]["data_offsets"];
          },
          {}}},
        {"offsets past the data",
         {[](nlohmann::json& h) {
              auto& offsets = h[someTensor]["data_offsets"];
              // Both ends move by the same amount, so the range keeps its right size and only a
              // comparison with the end of the data can refuse it.
              offsets = {offsets[0].get<std::uint64_t>() + 1'000'000, offsets[1].get<std::uint64_t>() + 1'000'000};
          },
          {}}},
        {"offsets reversed",
         {[](nlohmann::json& h) {
              auto& offsets = h[someTensor]["data_offsets"];
              // The list copies both values before the assignment replaces the array, which makes
              // this a swap.
              offsets = {offsets[1], offsets[0]};
          },
          {}}},
        {"negative offset", {[](nlohmann::json& h) { h[someTensor]["data_offsets"][0] = -4; }, {}}},
        {"size not what dtype and shape make", {[](nlohmann::json& h) { h[someTensor]["dtype"] = "F16"; }, {}}},
        {"unknown dtype", {[](nlohmann::json& h) { h[someTensor]["dtype"] = "I32"; }, {}}},
        {"dtype not a string", {[](nlohmann::json& h) { h[someTensor]["dtype"] = 4; }, {}}},
        {"shape with a huge extent",
         {[](nlohmann::json& h) { h[someTensor]["shape"] = {std::uint64_t(1) << 62, 4, 0}; }, {}}},
        {"shape wrong against config.json",
         {[](nlohmann::json& h) {
              // Same element count, other shape: only the comparison with the configuration sees it.
              auto shape = h[someTensor]["shape"];
              h[someTensor]["shape"] = {shape[1], shape[0]};
          },
          {}}},
        {"missing tensor", {[](nlohmann::json& h) { h.erase("model.encoder.conv2.bias"); }, {}}},
        {"tensor entry not an object", {[](nlohmann::json& h) { h[someTensor] = "F32"; }, {}}},
    };
    return cases;
}

TEST(WhisperModelFiles, DamagedSafetensorsAreRefusedByTheCheckAndByOpen)
{
    const SyntheticModel model;
    for (const DamageCase& damage : damageCases()) {
        SCOPED_TRACE(damage.name);
        // A fresh folder for each case, so no damage carries over into the next.
        const ScratchFolder folder;
        writeModel(model, folder.path().string(), "F32", damage.damage);
        // The check and the opening are tested together because they have to agree: a folder the
        // check passes but open() refuses would only fail later, when the model is needed.
        EXPECT_FALSE(WhisperNetwork::looksWhole(folder.path().string()));
        EXPECT_EQ(WhisperNetwork::open(folder.path().string(), 1), nullptr);
    }
}

TEST(WhisperModelFiles, DamagedOrMissingConfigurationIsRefused)
{
    const SyntheticModel model;
    // Each function receives the path of a folder that already holds a complete model and spoils
    // one thing in it.
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> cases = {
        {"config.json missing", [](const std::string& f) { std::filesystem::remove(f + "/config.json"); }},
        {"config.json not JSON", [](const std::string& f) { writeFile(f + "/config.json", "{\"d_model\": "); }},
        {"model.safetensors missing", [](const std::string& f) { std::filesystem::remove(f + "/model.safetensors"); }},
        {"a size missing",
         [&](const std::string& f) {
             // Edits a copy, since the model is shared by all the cases and is written out again
             // for the next one.
             nlohmann::json config = model.configJson;
             config.erase("decoder_layers");
             writeFile(f + "/config.json", config.dump());
         }},
        {"width not divisible by the heads",
         [&](const std::string& f) {
             nlohmann::json config = model.configJson;
             config["encoder_attention_heads"] = 3;
             writeFile(f + "/config.json", config.dump());
         }},
        {"a negative size",
         [&](const std::string& f) {
             nlohmann::json config = model.configJson;
             config["vocab_size"] = -40;
             writeFile(f + "/config.json", config.dump());
         }},
        {"more layers than the file holds",
         [&](const std::string& f) {
             nlohmann::json config = model.configJson;
             config["encoder_layers"] = 3;
             writeFile(f + "/config.json", config.dump());
         }},
    };
    for (const auto& [name, damage] : cases) {
        SCOPED_TRACE(name);
        const ScratchFolder folder;
        writeModel(model, folder.path().string());
        // Has to follow writeModel(), which would otherwise write the intact files over the
        // damage.
        damage(folder.path().string());
        EXPECT_FALSE(WhisperNetwork::looksWhole(folder.path().string()));
        EXPECT_EQ(WhisperNetwork::open(folder.path().string(), 1), nullptr);
    }
}

TEST(WhisperModelFiles, TheTinyModelPassesTheCheckAndOpensWithItsDimensions)
{
    const std::string folder = tinyModelFolder();
    EXPECT_TRUE(WhisperNetwork::looksWhole(folder));
    const auto network = WhisperNetwork::open(folder, 1);
    ASSERT_NE(network, nullptr);
    const auto& d = network->dimensions();
    EXPECT_EQ(d.melBins, 80);
    // Half of the 3000 spectrogram frames in 30 s, as the encoder's second convolution moves in
    // steps of two.
    EXPECT_EQ(d.audioContext, 1500);
    EXPECT_EQ(d.textContext, 448);
    EXPECT_EQ(d.width, 384);
    EXPECT_EQ(d.audioLayers, 4);
    EXPECT_EQ(d.textHeads, 6);
    EXPECT_EQ(d.vocabularySize, 51865);
}

// The same values stored as halves or bfloats must give the very same network.
TEST(WhisperModelFiles, HalfPrecisionFilesComputeWhatTheSingleFileDoes)
{
    const SyntheticModel model;
    MelSpectrogram mel{8, 12, {}};
    // Spreads the values over -1 to 1 in steps of an eighth without a random generator: i = 1
    // gives 37 % 17 = 3, hence 3 / 8 - 1 = -0.625.
    for (int i = 0; i < 8 * 12; ++i) mel.values.push_back(float((i * 37) % 17) / 8.0f - 1.0f);
    const std::vector<int> tokens = {3, 17, 5, 39};

    std::vector<std::vector<float>> logits;
    std::vector<std::vector<float>> features;
    for (const char* dtype : {"F32", "F16", "BF16"}) {
        SCOPED_TRACE(dtype);
        const ScratchFolder folder;
        writeModel(model, folder.path().string(), dtype);
        ASSERT_TRUE(WhisperNetwork::looksWhole(folder.path().string()));
        const auto network = WhisperNetwork::open(folder.path().string(), 1);
        ASSERT_NE(network, nullptr);
        const auto audio = network->encode(mel);
        // encode() returns a general type, and the features are reachable only through the
        // concrete one; the pointer form of the cast yields null on a mismatch, which the
        // assertion reports.
        const auto* window = dynamic_cast<const EncodedWindow*>(audio.get());
        ASSERT_NE(window, nullptr);
        // Copied out, because the network, the encoded window and the decoding state all end with
        // this pass of the loop.
        features.emplace_back(window->features().begin(), window->features().end());
        const auto state = network->startDecoding(audio, 1);
        const auto step = state->advance(tokens, int(tokens.size()));
        logits.emplace_back(step.begin(), step.end());
    }
    // Index 0 is F32, 1 is F16 and 2 is BF16. Exact equality relies on synthetic weights that both
    // short formats hold without rounding; bfloat16 has only 8 significant bits. A failed
    // assertion in the loop leaves the test, so all three entries exist here.
    EXPECT_EQ(features[0], features[1]);
    EXPECT_EQ(features[0], features[2]);
    EXPECT_EQ(logits[0], logits[1]);
    EXPECT_EQ(logits[0], logits[2]);
}

}  // namespace
}  // namespace ostrel::testing
