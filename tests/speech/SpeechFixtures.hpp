#pragma once

// Fixtures for the speech tests: a check that nothing reached standard error, and a file
// transcribed the way the file job does it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/SpeechRecognition.hpp"
#include "platform/linux/speech/PocketsphinxDecoder.hpp"
#include "support/StandardErrorCapture.hpp"

namespace ostrel::testing {

// Every speech test also checks that nothing reached standard error, from us or the engine.
class SilentTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(standardError_.finish(), ""); }

private:
    StandardErrorCapture standardError_;
};

struct Transcript {
    std::vector<platform::SpeechResult> results;
    platform::ResultsStatus end = platform::ResultsStatus::failed;
    bool analyzed = false;
    bool finalized = false;
    std::string text() const;
};

// Opens the file through the FFmpeg services and analyzes it with one transcriber of the given
// settings, reading the results only once analysis is finished.
Transcript transcribeFile(platform::SpeechRecognition& recognition, const std::string& path,
                          const platform::TranscriberSettings& settings);
Transcript readResults(platform::SpeechTranscriber& transcriber, Transcript transcript);

// The file's audio as 16 kHz mono samples, read through the FFmpeg services; empty when it cannot be read.
std::vector<std::int16_t> samplesOf(const std::string& path);

// The words one stream of the samples decodes to on the decoder, each with its frames
// ("word@start-end "); empty when the decoder fails.
std::string decodedWords(platform::PocketsphinxDecoder& decoder, const std::vector<std::int16_t>& samples);

// Two LibriVox clips, and what a decoder loaded with nothing shared hears in each.
struct TwoClipsHeardAlone {
    std::vector<std::int16_t> samples[2];
    std::string words[2];
};
TwoClipsHeardAlone twoClipsHeardAlone(const platform::PocketsphinxModelFiles& files);

// Runs the two decoders at once, each on both clips in the other's order, and expects each to hear
// what a decoder alone heard: what one scores must never reach the other through what they share.
void expectParallelDecodersHearAsAlone(platform::PocketsphinxDecoder& one, platform::PocketsphinxDecoder& other,
                                       const TwoClipsHeardAlone& clips);

platform::TranscriberSettings presetSettings();
platform::TranscriberSettings timedSettings();
platform::TranscriberSettings volatileSettings();

}  // namespace ostrel::testing
