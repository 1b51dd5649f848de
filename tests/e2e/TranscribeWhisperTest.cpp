#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "SpeechFixtures.hpp"
#include "support/Librivox.hpp"
#include "support/ScratchFolder.hpp"
#include "support/Shell.hpp"
#include "support/SpeechSettingsFile.hpp"
#include "support/Text.hpp"
#include "support/TranscriptionTimeLimit.hpp"
#include "support/WordErrors.hpp"

namespace ostrel::testing {
namespace {

using Json = nlohmann::ordered_json;

// What a Whisper model is prone to write for sound without speech ("you", "Thank you.") must
// not come out: a file of each gives no words.
TEST(TranscribeWhisper, SilenceNoiseAndHumGiveNoWords)
{
    ScratchFolder folder;
    const struct {
        const char* name;
        const char* sox;
    } sounds[] = {
        {"silence", "trim 0 30"},
        {"noise", "synth 30 whitenoise vol 0.3"},
        {"pink-noise", "synth 30 pinknoise vol 0.1"},
        {"hum", "synth 30 sine 50 vol 0.3"},
        {"mains-hum", "synth 30 sine 60 sine 120 vol 0.05"},
    };
    std::vector<std::function<JobOutcome()>> runs;
    for (const auto& sound : sounds) {
        const std::string path = folder.path(std::string(sound.name) + ".wav");
        ASSERT_TRUE(runQuietly("sox -n -r 16000 -c 1 -b 16 " + shellQuoted(path) + " " + sound.sox)) << sound.name;
        runs.push_back([path] { return runTranscriber({"transcribe", "--timeout", generousTimeout, "--segments", path}); });
    }
    const std::vector<JobOutcome> outcomes = concurrently(runs);
    for (std::size_t index = 0; index < outcomes.size(); ++index) {
        SCOPED_TRACE(sounds[index].name);
        EXPECT_EQ(outcomes[index].exitStatus, 0);
        EXPECT_EQ(outcomes[index].standardError, "");
        const Json line = parsedLine(outcomes[index].standardOutput);
        EXPECT_EQ(line.value("text", "?"), "") << outcomes[index].standardOutput;
        EXPECT_EQ(line["words"], Json::array()) << outcomes[index].standardOutput;
    }
}

// Windows follow one another through a recording of minutes: each clip is heard once, in its
// place, with none of the repetition a decoder falls into when it loses the audio.
TEST(TranscribeWhisper, ARecordingOfMinutesIsReadWindowByWindowWithoutRepeating)
{
    ScratchFolder folder;
    std::string clips;
    std::string reference;
    for (int round = 0; round < 6; ++round) {
        for (const std::string& clip : librivoxClips()) {
            clips += " " + shellQuoted(librivoxPath(clip));
            reference += " " + librivoxReference(clip);
        }
    }
    const std::string path = folder.path("minutes.wav");
    ASSERT_TRUE(runQuietly("sox" + clips + " " + shellQuoted(path)));
    const JobOutcome outcome = runTranscriber({"transcribe", "--timeout", generousTimeout, path});
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.standardOutput;
    EXPECT_EQ(outcome.standardError, "");
    const Json line = parsedLine(outcome.standardOutput);
    const std::vector<std::string> heard = wordsOf(line.value("text", ""));
    const WordErrors errors = wordErrors(wordsOf(reference), heard);
    std::cout << "word error rate over " << wordsOf(reference).size() << " words: " << errors.percent() << "%\n";
    // The tiny model gets about one word in twenty wrong here; a loop or a lost window costs far
    // more.
    EXPECT_LE(errors.percent(), 15.0) << line.value("text", "");
    EXPECT_LE(heard.size(), wordsOf(reference).size() + 10);
}

// At a window seam the base model, led by the previous window's text, tends to write that text's
// last sentence again and lose its place (three rounds of the clips with a second's pause after
// each: 22% of words wrong that way); read again without the prompt, the window is heard as spoken.
TEST(TranscribeWhisper, TheBaseModelGoesOnPastAWindowSeamInsteadOfRepeatingItsPrompt)
{
    ScratchFolder folder;
    const std::string pause = folder.path("pause.wav");
    // Undithered, so the recording is the same on every run.
    ASSERT_TRUE(runQuietly("sox -R -n -r 16000 -c 1 -b 16 " + shellQuoted(pause) + " trim 0 1"));
    std::string pieces;
    std::string reference;
    for (int round = 0; round < 3; ++round) {
        for (const std::string& clip : librivoxClips()) {
            pieces += " " + shellQuoted(librivoxPath(clip)) + " " + shellQuoted(pause);
            reference += " " + librivoxReference(clip);
        }
    }
    const std::string path = folder.path("rounds.wav");
    ASSERT_TRUE(runQuietly("sox" + pieces + " " + shellQuoted(path)));
    const SpeechSettingsFile base = SpeechSettingsFile::whisper(baseWhisperModel());
    const JobOutcome outcome = runTranscriber({"transcribe", "--timeout", generousTimeout, path});
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.standardOutput;
    EXPECT_EQ(outcome.standardError, "");
    const Json line = parsedLine(outcome.standardOutput);
    const WordErrors errors = wordErrors(wordsOf(reference), wordsOf(line.value("text", "")));
    std::cout << "word error rate over " << wordsOf(reference).size() << " words: " << errors.percent() << "%\n";
    // Heard as spoken, the only errors are the clips' "mister" written "Mr.", about one word in
    // twenty.
    EXPECT_LE(errors.percent(), 8.0) << line.value("text", "");
}

// A model folder damaged where the structure check does not look fails the run with the
// failure line; one the check refuses is a model not installed.
TEST(TranscribeWhisper, ADamagedModelEndsWithAFailureLine)
{
    const std::string clip = librivoxPath("sense_and_sensibility_01_austen_64kb-0880");
    const std::string model = tinyWhisperModel();
    const std::string failed = R"({"error":"failed","message":"That recording could not be transcribed."})";
    const std::string notInstalled =
        R"({"error":"model-not-installed","message":"The speech model has not been installed yet."})";
    const struct {
        const char* name;
        const char* damage;
        const std::string& line;
    } cases[] = {
        {"vocabulary missing", "rm vocab.json", failed},
        {"vocabulary cut short", "truncate -s 1000 vocab.json", failed},
        {"special tokens overwritten", "echo '{}' > added_tokens.json", failed},
        {"weights cut short", "truncate -s 1000000 model.safetensors", notInstalled},
        {"header length beyond the file", "printf '\\377\\377\\377\\377' | dd of=model.safetensors bs=1 conv=notrunc",
         notInstalled},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        ScratchFolder folder;
        const std::string copy = folder.path("model");
        // The weights are copied only where they are damaged; a link reads the same bytes.
        ASSERT_TRUE(runQuietly("mkdir " + shellQuoted(copy) + " && cp " + shellQuoted(model) + "/*.json " +
                               shellQuoted(copy) + " && cp " + shellQuoted(model + "/model.safetensors") + " " +
                               shellQuoted(copy) + " && cd " + shellQuoted(copy) + " && " + entry.damage));
        const SpeechSettingsFile settings = SpeechSettingsFile::whisper(copy);
        const JobOutcome outcome = runTranscriber({"transcribe", "--timeout", generousTimeout, clip});
        EXPECT_EQ(outcome.standardOutput, entry.line + "\n");
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.standardError, "");
    }
}

}  // namespace
}  // namespace ostrel::testing
