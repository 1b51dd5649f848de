#pragma once

// The program's speech settings for the tests: a settings file under an XDG_CONFIG_HOME of the
// test's own, in force for the programs it starts until it is dropped.

#include <memory>
#include <optional>
#include <string>

#include "support/ScratchFolder.hpp"

namespace ostrel::testing {

// The Whisper model folders the tests use, named by OSTREL_TEST_WHISPER_TINY and
// OSTREL_TEST_WHISPER_BASE (the accuracy tests'); a test asking for one that is unset fails.
std::string tinyWhisperModel();
std::string baseWhisperModel();

// Makes the tiny model the one every program of this test process reads, unless a test puts a
// settings file of its own in force; a suite calls it once from a static initialiser. Without
// OSTREL_TEST_WHISPER_TINY nothing is set, and a test that transcribes fails on the missing model.
bool useTinyWhisperByDefault();

class SpeechSettingsFile {
public:
    // lines: the file's content, such as "engine = pocketsphinx\n".
    explicit SpeechSettingsFile(const std::string& lines);
    ~SpeechSettingsFile();
    SpeechSettingsFile(const SpeechSettingsFile&) = delete;
    SpeechSettingsFile& operator=(const SpeechSettingsFile&) = delete;

    // The configuration folder, for a program started with an environment of its own.
    std::string configHome() const { return folder_.path().string(); }

    static SpeechSettingsFile whisper(const std::string& modelFolder) { return SpeechSettingsFile("model = " + modelFolder + "\n"); }

private:
    ScratchFolder folder_;
    std::optional<std::string> previous_;
};

}  // namespace ostrel::testing
