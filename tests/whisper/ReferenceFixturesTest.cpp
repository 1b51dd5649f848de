/*
 * Compares the tiny model's computation, stage by stage, with values recorded in JSON fixtures.
 * For each fixture the audio is rebuilt, turned into a spectrogram, encoded and decoded step by
 * step, and selected points of each stage are checked within a tolerance. Since each stage feeds
 * the next, the first mismatch reported for a clip points to the stage where the results part.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "SyntheticModel.hpp"
#include "platform/linux/whisper/EncodedWindow.hpp"
#include "platform/linux/whisper/WhisperNetwork.hpp"
#include "support/Files.hpp"
#include "support/Librivox.hpp"
#include "support/WavFile.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
using platform::whisper::EncodedWindow;
using platform::whisper::logMelSpectrogram;
using platform::whisper::WhisperNetwork;

// The references ran in fp32 too; what is left is the order of their sums and ours.
constexpr float melTolerance = 1e-4f;        // absolute: the values lie within 2 of each other
constexpr float relativeTolerance = 1e-3f;   // of the value, or absolute below 1

// An expected 20 allows a difference of 0.02, while an expected 0.01 allows 0.001 rather than a
// hundredth of that. A NaN result compares false and so fails.
bool near(float actual, float expected)
{
    return std::abs(actual - expected) <= relativeTolerance * std::max(1.0f, std::abs(expected));
}

// The clip's samples as the fixture script read them, cut or padded to the first 30 s.
std::vector<float> firstWindow(const nlohmann::json& audio)
{
    std::vector<std::string> files;
    std::size_t silence = 0;
    if (audio.contains("file")) {
        files.push_back(audio.at("file"));
    } else {
        files = audio.at("concatenation").get<std::vector<std::string>>();
        silence = audio.at("silence_after_each");
    }
    std::vector<float> samples;
    for (const std::string& file : files) {
        for (const std::int16_t sample : pcm16Samples(readFile(librivoxFolder + file)))
            samples.push_back(float(sample) / 32768.0f);
        // The silence is counted in samples and follows the last file as well.
        samples.insert(samples.end(), silence, 0.0f);
    }
    // Compared before the resize, which would hide a wrong length. ASSERT_EQ cannot be used here,
    // as it returns without a value.
    EXPECT_EQ(samples.size(), audio.at("samples").get<std::size_t>());
    samples.resize(480000, 0.0f);
    return samples;
}

std::vector<fs::path> tinyFixtures()
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fs::path(OSTREL_SOURCE_DIR) / "tests/fixtures/whisper/tiny"))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    // Directory iteration has no specified order; sorting keeps the order of the reports the same
    // from run to run.
    std::sort(files.begin(), files.end());
    return files;
}

TEST(WhisperReference, SpectrogramEncoderAndFirstLogitsMatchTransformersOnEveryClip)
{
    const auto network = WhisperNetwork::open(tinyModelFolder(), 2);
    ASSERT_NE(network, nullptr);
    const std::vector<fs::path> fixtures = tinyFixtures();
    // Without this an empty folder would let the test pass with nothing compared.
    ASSERT_GE(fixtures.size(), 6u);
    for (const fs::path& path : fixtures) {
        SCOPED_TRACE(path.filename().string());
        std::ifstream file(path);
        const nlohmann::json fixture = nlohmann::json::parse(file);

        const auto mel = logMelSpectrogram(firstWindow(fixture.at("audio")), 80);
        // 480000 samples / 160 per frame; the index calculation below depends on it.
        ASSERT_EQ(mel.frames, 3000);
        for (const auto& point : fixture.at("mel").at("points")) {
            const int bin = point[0], frame = point[1];
            EXPECT_NEAR(mel.values[std::size_t(bin) * 3000 + frame], point[2].get<float>(), melTolerance)
                << "bin " << bin << ", frame " << frame;
        }
        // The extremes cover the whole spectrogram, so they can reveal an outlier that the
        // selected points miss.
        EXPECT_NEAR(*std::max_element(mel.values.begin(), mel.values.end()), fixture["mel"]["max"].get<float>(), melTolerance);
        EXPECT_NEAR(*std::min_element(mel.values.begin(), mel.values.end()), fixture["mel"]["min"].get<float>(), melTolerance);

        const auto audio = network->encode(mel);
        const auto& features = dynamic_cast<const EncodedWindow&>(*audio).features();
        ASSERT_EQ(features.size(), 1500u * 384u);
        for (const auto& point : fixture.at("encoder").at("points")) {
            const int frame = point[0], channel = point[1];
            // Features are stored frame by frame, whereas the spectrogram is stored bin by bin:
            // frame 2, channel 5 is at 2 * 384 + 5 = 773.
            const float actual = features[std::size_t(frame) * 384 + channel];
            EXPECT_TRUE(near(actual, point[2])) << "frame " << frame << ", channel " << channel << ": " << actual
                                                << " against " << point[2];
        }

        // Each step's tokens extend the one before, so one state fed token by token visits them all.
        const auto state = network->startDecoding(audio, 1);
        for (const auto& step : fixture.at("decoder_steps")) {
            const std::vector<int> after = step.at("after");
            const int fed = state->length();
            // Feeds only the tokens the state has not seen: with 4 already fed and 5 in the step,
            // one token goes in. The steps must therefore be listed from shortest to longest, or
            // the subspan would start past the end.
            const auto logits = state->advance(std::span(after).subspan(std::size_t(fed)), int(after.size()) - fed);
            const int best = int(std::max_element(logits.begin(), logits.end()) - logits.begin());
            // The best token must match exactly, since near-equal logits could still choose a
            // different word.
            EXPECT_EQ(best, step["top"][0][0].get<int>()) << "after " << after.size() << " tokens";
            for (const char* list : {"top", "fixed"})
                for (const auto& entry : step.at(list)) {
                    const int token = entry[0];
                    EXPECT_TRUE(near(logits[std::size_t(token)], entry[1]))
                        << "token " << token << " after " << after.size() << " tokens: " << logits[std::size_t(token)]
                        << " against " << entry[1];
                }
        }
    }
}

}  // namespace
}  // namespace ostrel::testing
