#pragma once

// Fixtures for the speech tests: a scratch folder, standard-error capture, quiet tool runs, and a
// file transcribed the way the file job does it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/SpeechRecognition.hpp"

namespace ostrel::test {

class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    std::string path(const std::string& name) const { return folder_ + "/" + name; }

private:
    std::string folder_;
};

// Captures everything written to file descriptor 2 while it lives.
class StandardErrorCapture {
public:
    StandardErrorCapture();
    ~StandardErrorCapture();
    // What was written so far; ends the capture.
    std::string finish();

private:
    int saved_ = -1;
    std::string file_;
};

// Every speech test also checks that nothing reached standard error, from us or the engine.
class SilentTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(standardError_.finish(), ""); }

private:
    StandardErrorCapture standardError_;
};

// Runs a shell command with both its outputs thrown away; true when it exits 0.
bool runQuietly(const std::string& command);

inline const std::string librivoxFolder = "/usr/share/pocketsphinx/test/data/librivox/";
// The five LibriVox clips of the engine's test data, in their listed order.
std::vector<std::string> librivoxClips();
// The reference transcript of one clip (by file name without extension), lower case.
std::string librivoxReference(const std::string& clip);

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

platform::TranscriberSettings presetSettings();
platform::TranscriberSettings timedSettings();
platform::TranscriberSettings volatileSettings();

std::vector<std::string> wordsOf(const std::string& text);
// Word-level edit distance: substitutions, insertions and deletions.
std::size_t wordErrors(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis);

}  // namespace ostrel::test
