#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "SyntheticModel.hpp"
#include "platform/linux/whisper/MelFilters.hpp"
#include "platform/linux/whisper/WhisperNetwork.hpp"

namespace ostrel::testing {
namespace {

using platform::whisper::logMelSpectrogram;
using platform::whisper::melFilters;

TEST(LogMelSpectrogram, FiltersAreTheOnesTheModelWasTrainedWith)
{
    std::ifstream file(tinyModelFolder() + "/preprocessor_config.json");
    ASSERT_TRUE(file);
    const nlohmann::json config = nlohmann::json::parse(file);
    const auto& expected = config.at("mel_filters");  // bins x frequencies
    const std::vector<float>& filters = melFilters(80);
    ASSERT_EQ(expected.size(), 80u);
    ASSERT_EQ(filters.size(), 80u * 201u);
    float worst = 0;
    for (std::size_t k = 0; k < 201; ++k)
        for (std::size_t bin = 0; bin < 80; ++bin)
            worst = std::max(worst, std::abs(filters[bin * 201 + k] - expected[bin][k].get<float>()));
    EXPECT_LT(worst, 1e-7f);
}

TEST(LogMelSpectrogram, FrameCountAndRangeForAnyLength)
{
    // Shorter than the reflect padding, one hop, and a window; none may read outside the samples.
    for (const std::size_t samples : {0u, 1u, 2u, 159u, 160u, 161u, 399u, 401u, 16000u, 480000u}) {
        SCOPED_TRACE(samples);
        std::vector<float> signal(samples);
        for (std::size_t i = 0; i < samples; ++i) signal[i] = 0.3f * std::sin(0.05f * float(i)) + ((i * 7919) % 13) * 1e-3f;
        const auto mel = logMelSpectrogram(signal, 80);
        EXPECT_EQ(mel.bins, 80);
        EXPECT_EQ(mel.frames, int(samples / 160));
        ASSERT_EQ(mel.values.size(), 80u * (samples / 160));
        if (mel.values.empty()) continue;
        // log10 clamped to 8 below the maximum, then (x + 4) / 4: every value in a range 2 wide.
        const auto [low, high] = std::minmax_element(mel.values.begin(), mel.values.end());
        EXPECT_LE(*high - *low, 2.0f + 1e-5f);
        EXPECT_TRUE(std::all_of(mel.values.begin(), mel.values.end(), [](float v) { return std::isfinite(v); }));
    }
}

TEST(LogMelSpectrogram, ToneLandsInTheBinOfItsFrequency)
{
    // 1 kHz lies on the Slaney scale's break: mel 15 of 45.25 up to 8 kHz, so the filter centred
    // nearest it is bin 80 * 15 / 45.245 - 1, i.e. bin 25 or 26.
    std::vector<float> tone(32000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2 * float(M_PI) * 1000.0f * float(i) / 16000.0f);
    const auto mel = logMelSpectrogram(tone, 80);
    const int frame = mel.frames / 2;
    int loudest = 0;
    for (int bin = 1; bin < 80; ++bin)
        if (mel.values[std::size_t(bin) * mel.frames + frame] > mel.values[std::size_t(loudest) * mel.frames + frame])
            loudest = bin;
    EXPECT_TRUE(loudest == 25 || loudest == 26) << loudest;
}

}  // namespace
}  // namespace ostrel::testing
