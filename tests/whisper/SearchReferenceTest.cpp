#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/linux/whisper/LongFormTranscription.hpp"
#include "platform/linux/whisper/SpokenText.hpp"
#include "platform/linux/whisper/WhisperEngine.hpp"
#include "platform/linux/whisper/WindowSearch.hpp"
#include "support/Librivox.hpp"

namespace ostrel::testing {
namespace {

using Json = nlohmann::json;
using platform::whisper::WhisperEngine;

Json fixture(const std::string& model, const std::string& name)
{
    std::ifstream file(std::string(OSTREL_SOURCE_DIR) + "/tests/fixtures/whisper/" + model + "/" + name + ".json");
    return Json::parse(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>(), nullptr, false);
}

// A 16-bit mono WAV's samples as the references read them, s16 / 32768.
std::vector<float> wavSamples(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<float> samples;
    for (std::size_t chunk = 12; chunk + 8 <= bytes.size();) {
        const auto size = std::uint32_t(static_cast<unsigned char>(bytes[chunk + 4])) |
                          std::uint32_t(static_cast<unsigned char>(bytes[chunk + 5])) << 8 |
                          std::uint32_t(static_cast<unsigned char>(bytes[chunk + 6])) << 16 |
                          std::uint32_t(static_cast<unsigned char>(bytes[chunk + 7])) << 24;
        if (bytes.compare(chunk, 4, "data") == 0) {
            for (std::size_t at = chunk + 8; at + 1 < chunk + 8 + size && at + 1 < bytes.size(); at += 2) {
                const auto value = std::int16_t(std::uint16_t(static_cast<unsigned char>(bytes[at])) |
                                                std::uint16_t(static_cast<unsigned char>(bytes[at + 1])) << 8);
                samples.push_back(float(value) / 32768.0f);
            }
            break;
        }
        chunk += 8 + size + (size & 1);
    }
    return samples;
}

// The fixture's audio: one clip, or clips each followed by silence.
std::vector<float> audioOf(const Json& audio)
{
    if (audio.contains("file")) return wavSamples(librivoxFolder + audio["file"].get<std::string>());
    std::vector<float> samples;
    for (const Json& file : audio["concatenation"]) {
        const std::vector<float> clip = wavSamples(librivoxFolder + file.get<std::string>());
        samples.insert(samples.end(), clip.begin(), clip.end());
        samples.insert(samples.end(), audio["silence_after_each"].get<std::size_t>(), 0.0f);
    }
    return samples;
}

std::shared_ptr<const WhisperEngine> engine(const std::string& variable)
{
    const char* folder = std::getenv(variable.c_str());
    if (!folder || !*folder) {
        ADD_FAILURE() << variable << " names no Whisper model folder";
        return nullptr;
    }
    return WhisperEngine::open(folder, 2);
}

const std::vector<std::string> fixtureNames = {
    "sense_and_sensibility_01_austen_64kb-0870", "sense_and_sensibility_01_austen_64kb-0880",
    "sense_and_sensibility_01_austen_64kb-0890", "sense_and_sensibility_01_austen_64kb-0920",
    "sense_and_sensibility_01_austen_64kb-0930", "librivox-concatenated"};

// The first window decoded greedily, as transformers' generate does, with the same padding.
void expectFirstWindowsAsTheReference(const std::string& model, const std::string& variable)
{
    const std::shared_ptr<const WhisperEngine> whisper = engine(variable);
    ASSERT_TRUE(whisper);
    const int english = *whisper->vocabulary().languageToken("en");
    for (const std::string& name : fixtureNames) {
        SCOPED_TRACE(model + "/" + name);
        const Json reference = fixture(model, name);
        ASSERT_FALSE(reference.is_discarded());
        const std::vector<float> samples = audioOf(reference["audio"]);
        ASSERT_EQ(samples.size(), reference["audio"]["samples"].get<std::size_t>());
        std::vector<float> window(platform::whisper::windowSamples, 0.0f);
        std::copy_n(samples.begin(), std::min(samples.size(), window.size()), window.begin());
        platform::whisper::NetworkWindows windows(*whisper);
        windows.encode(window);
        const std::unique_ptr<platform::whisper::DecoderState> state = windows.startDecoding(false);
        platform::whisper::SearchOptions greedy;
        greedy.temperatures = {0.0};
        const platform::whisper::DecodedWindow decoded =
            platform::whisper::searchWindow(*state, {}, english, whisper->vocabulary(), windows.textContext(), greedy);
        std::vector<int> tokens = decoded.tokens;
        tokens.push_back(whisper->vocabulary().endOfText);
        EXPECT_EQ(tokens, reference["first_window"]["tokens"].get<std::vector<int>>());
    }
}

TEST(WhisperSearchReference, FirstWindowsGiveTheTokensOfTheReferenceOnTiny)
{
    expectFirstWindowsAsTheReference("tiny", "OSTREL_TEST_WHISPER_TINY");
}

TEST(WhisperSearchReference, FirstWindowsGiveTheTokensOfTheReferenceOnBase)
{
    expectFirstWindowsAsTheReference("base", "OSTREL_TEST_WHISPER_BASE");
}

TEST(WhisperSearchReference, LongFormGivesTheReferenceSegmentsAndWordTimes)
{
    const std::shared_ptr<const WhisperEngine> whisper = engine("OSTREL_TEST_WHISPER_TINY");
    ASSERT_TRUE(whisper);
    const Json reference = fixture("tiny", "librivox-concatenated");
    const std::vector<float> samples = audioOf(reference["audio"]);
    platform::whisper::NetworkWindows windows(*whisper);
    const int english = *whisper->vocabulary().languageToken("en");
    platform::whisper::LongFormTranscription transcription(windows, whisper->vocabulary(), english);
    std::size_t read = 0;
    std::vector<platform::whisper::SpokenSegment> segments;
    transcription.run(
        [&](std::span<float> into) {
            const std::size_t count = std::min(into.size(), samples.size() - read);
            std::copy_n(samples.begin() + std::ptrdiff_t(read), count, into.begin());
            read += count;
            return count;
        },
        [&](const platform::whisper::DecodedSpan& span) {
            for (const auto& segment : platform::whisper::spokenSegments(windows, whisper->vocabulary(), english, span, true)) {
                segments.push_back(segment);
            }
        });
    // The first window's segments are transformers' (whose spectrogram is normalised per window,
    // as ours); openai-whisper normalises over the whole recording, which moves its timestamps
    // and so where its second window starts.
    const Json& firstWindow = reference["first_window"]["segments"];
    ASSERT_GE(segments.size(), firstWindow.size());
    for (std::size_t index = 0; index < firstWindow.size(); ++index) {
        EXPECT_EQ(segments[index].text, firstWindow[index]["text"].get<std::string>()) << index;
        EXPECT_NEAR(segments[index].start, firstWindow[index]["start"].get<double>(), 0.011) << index;
        EXPECT_NEAR(segments[index].end, firstWindow[index]["end"].get<double>(), 0.011) << index;
    }
    // The whole text reads as openai-whisper's; the words of the clips heard whole in both have
    // its times, a few hundredths apart where the spectrograms differ.
    std::string text;
    std::vector<platform::whisper::SpokenWord> words;
    for (const platform::whisper::SpokenSegment& segment : segments) {
        text += segment.text;
        words.insert(words.end(), segment.words.begin(), segment.words.end());
    }
    const Json& expected = reference["openai_whisper"];
    EXPECT_EQ(text.substr(1), expected["text"].get<std::string>());
    // openai-whisper makes a word of a hyphen and what follows it (" ill", "-disposed"); a word of
    // ours is what lies between spaces, so that the words joined by spaces are the text.
    std::vector<platform::whisper::SpokenWord> expectedWords;
    for (const Json& word : expected["words"]) {
        const std::string written = word[0].get<std::string>();
        if (!expectedWords.empty() && !written.starts_with(' ')) {
            expectedWords.back().text += written;
            expectedWords.back().end = word[2].get<double>();
        } else {
            expectedWords.push_back({written, word[1].get<double>(), word[2].get<double>()});
        }
    }
    ASSERT_EQ(words.size(), expectedWords.size());
    std::vector<double> differences;
    for (std::size_t index = 0; index < words.size(); ++index) {
        EXPECT_EQ(words[index].text, expectedWords[index].text) << index;
        differences.push_back(std::fabs(words[index].start - expectedWords[index].start));
        differences.push_back(std::fabs(words[index].end - expectedWords[index].end));
    }
    std::sort(differences.begin(), differences.end());
    const double median = differences[differences.size() / 2];
    const double worst = differences.back();
    RecordProperty("medianWordTimeDifference", std::to_string(median));
    RecordProperty("worstWordTimeDifference", std::to_string(worst));
    std::cout << "word times against openai-whisper: median difference " << median << " s, worst " << worst << " s\n";
    // Most word edges agree to the 20 ms step. The ends of sentences before a pause and the
    // first word of the second window differ by up to 0.6 s: there the aligner's path runs into
    // the pause, both sides cut such words by a rule of thumb, and the two spectrograms differ.
    EXPECT_LE(median, 0.02);
    EXPECT_LE(worst, 0.7);
}

}  // namespace
}  // namespace ostrel::testing
