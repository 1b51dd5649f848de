/*
 * Runs the transcribe command on recorded clips, compressed copies, spoiled files, silence and
 * synthesized speech, and checks the JSON line each run prints. Tests with several files go
 * through transcribeAll, which starts the runs together, and then pair outcomes with paths by
 * index, so both lists must stay in the same order. Each outcome passes through resultLine, which
 * makes the checks common to all results and hands back the parsed line, or a null value when the
 * output has the wrong shape. Accuracy is judged by word errors against a reference text, with the
 * engine's own command line as a yardstick.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <iostream>

#include "SpeechFixtures.hpp"
#include "support/Files.hpp"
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

// Compared as a sequence: ordered_json keeps members as they were printed, where the plain json
// type would sort them and hide a change of order.
const std::vector<std::string> resultKeys{"text", "durationMs", "ms", "locale"};
const std::vector<std::string> timedResultKeys{"text", "durationMs", "ms", "locale", "words"};

// For display only; the bounds are tested on the unrounded value, so a rate shown as 5.0 may be
// 5.04 and still fail a limit of 5.0.
std::string formatted(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// The one result line of a file run, checked for what every result line must hold: exit 0,
// nothing on standard error, the members in order, the file's own length and a trimmed text.
Json resultLine(const JobOutcome& outcome, const std::string& path, bool withWords)
{
    // EXPECT and explicit returns are used throughout because the ASSERT macros return nothing,
    // which does not compile in a function with a result.
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.standardOutput;
    EXPECT_EQ(outcome.standardError, "");
    const std::vector<std::string> lines = outcome.lines();
    EXPECT_EQ(lines.size(), 1u) << outcome.standardOutput;
    // The empty braces give a null Json, and the failure is already recorded by then.
    if (lines.size() != 1) return {};
    const Json line = parsedLine(lines.front());
    EXPECT_EQ(keysOf(line), withWords ? timedResultKeys : resultKeys) << lines.front();
    // Tested again because the expectation above does not stop the function: reading an absent
    // member of a const Json is undefined behaviour.
    if (keysOf(line) != (withWords ? timedResultKeys : resultKeys)) return {};
    EXPECT_EQ(line["locale"], "en-US");
    // Holds only for a whole number written without a sign or decimals: 812 passes, 812.0 and -1
    // do not.
    EXPECT_TRUE(line["ms"].is_number_unsigned()) << lines.front();
    const std::optional<WavHeader> header = readWavHeader(path);
    // Without a readable WAV header the length goes unchecked here, so the compressed and spoiled
    // tests compare durationMs with that of the WAV run themselves.
    if (header) {
        EXPECT_EQ(line["durationMs"], roundedMilliseconds(header->frames, header->sampleRate)) << path;
    }
    EXPECT_EQ(line["text"], trimmed(line["text"]));
    return line;
}

// The line must have a words member, so pass only a line that resultLine returned, not null, for a
// run with --segments.
std::vector<std::string> wordTexts(const Json& line)
{
    std::vector<std::string> texts;
    for (const Json& word : line["words"]) texts.push_back(word["text"]);
    return texts;
}

std::vector<JobOutcome> transcribeAll(const std::vector<std::string>& paths, const std::vector<std::string>& options)
{
    std::vector<std::function<JobOutcome()>> runs;
    for (const std::string& path : paths) {
        runs.push_back([path, options] {
            std::vector<std::string> arguments{"transcribe", "--timeout", generousTimeout};
            // Options follow the generous limit and the path comes last. A caller that passes its
            // own --timeout therefore puts a second one after the first.
            arguments.insert(arguments.end(), options.begin(), options.end());
            arguments.push_back(path);
            return runTranscriber(arguments);
        });
    }
    return concurrently(runs);
}

std::vector<std::string> librivoxPaths()
{
    // Keeps the order of librivoxClips(), which lets a test use one index for clip, path and
    // outcome.
    std::vector<std::string> paths;
    for (const std::string& clip : librivoxClips()) paths.push_back(librivoxPath(clip));
    return paths;
}

TEST(TranscribeLibriVox, HearsAsWellAsTheEngineCommandLine)
{
    // A named local, so it lives until the runs below are over; a temporary would be destroyed at
    // the end of this statement.
    const SpeechSettingsFile base = SpeechSettingsFile::whisper(baseWhisperModel());
    const std::vector<std::string> clips = librivoxClips();
    ASSERT_FALSE(clips.empty());
    std::vector<std::function<std::string()>> engineRuns;
    for (const std::string& clip : clips) engineRuns.push_back([clip] { return engineTranscript(librivoxPath(clip)); });
    // The engine's runs proceed in the background while the program's are made. The lambda refers
    // to engineRuns, which must not change before get() returns; on an early exit the future's
    // destructor waits, and engineRuns outlives it.
    auto engine = std::async(std::launch::async, [&] { return concurrently(engineRuns); });
    const std::vector<JobOutcome> outcomes = transcribeAll(librivoxPaths(), {});
    const std::vector<std::string> engineTexts = engine.get();

    WordErrors program;
    WordErrors commandLine;
    for (std::size_t index = 0; index < clips.size(); ++index) {
        SCOPED_TRACE(clips[index]);
        const Json line = resultLine(outcomes[index], librivoxPath(clips[index]), false);
        const std::string reference = librivoxReference(clips[index]);
        // Errors are summed over the clips before a rate is taken, so long clips weigh more: 1
        // error in 10 words and 3 in 90 give 4%, not the 6.7% that averaging the two rates would.
        program += wordErrors(wordsOf(reference), wordsOf(line.value("text", "")));
        commandLine += wordErrors(wordsOf(reference), wordsOf(engineTexts[index]));
    }
    RecordProperty("programWordErrorRate", formatted(program.percent()));
    RecordProperty("engineWordErrorRate", formatted(commandLine.percent()));
    std::cout << "LibriVox word error rate: program " << formatted(program.percent()) << "% (" << program.errors
              << "/" << program.referenceWords << "), pocketsphinx_continuous " << formatted(commandLine.percent())
              << "% (" << commandLine.errors << "/" << commandLine.referenceWords << ")\n";
    // Both sums use the same references, so this one check rules out a rate taken over no words
    // for either.
    ASSERT_GT(commandLine.referenceWords, 0u);
    // The base model hears these clips as the reference reads them but for "Mr." (read
    // "mister") and a stammered "a a"; pocketsphinx gets about a third of the words wrong.
    EXPECT_LE(program.percent(), 5.0);
    // This bound is the tighter one only when the command line is below 3%: at 1.5% the program
    // may reach 3.5%, while at 33% the fixed limit above decides.
    EXPECT_LE(program.percent(), commandLine.percent() + 2.0);
}

TEST(TranscribeLibriVox, SegmentsTimeEveryWordOfTheText)
{
    const std::vector<std::string> paths = librivoxPaths();
    const std::vector<JobOutcome> outcomes = transcribeAll(paths, {"--segments"});
    for (std::size_t index = 0; index < paths.size(); ++index) {
        SCOPED_TRACE(paths[index]);
        const Json line = resultLine(outcomes[index], paths[index], true);
        // resultLine has already recorded the failure; going on lets the other clips be checked.
        if (line.is_null()) continue;
        ASSERT_TRUE(line["words"].is_array());
        ASSERT_FALSE(line["words"].empty()) << "speech gave no words";
        // Ends are written with two decimals, so the last one may round up past the length.
        const double length = double(line["durationMs"]) / 1000.0 + 0.005;
        // Ends may be equal but must not go back, and the first may be 0.
        double previous = 0.0;
        std::string joined;
        for (const Json& word : line["words"]) {
            EXPECT_EQ(keysOf(word), (std::vector<std::string>{"end", "text"})) << word.dump();
            // A missing end becomes -1, which fails the order check because previous starts at 0.
            const double end = word.value("end", -1.0);
            EXPECT_GE(end, previous) << word.dump();
            EXPECT_LE(end, length) << word.dump();
            previous = end;
            joined += (joined.empty() ? "" : " ") + word.value("text", std::string());
        }
        // The words joined by single spaces must give the text exactly, so none may be missing,
        // repeated or spelled differently.
        EXPECT_EQ(joined, line["text"].get<std::string>());
    }
}

TEST(TranscribeCompressed, FlacAndM4aGiveTheWordsOfTheWav)
{
    const SpeechSettingsFile base = SpeechSettingsFile::whisper(baseWhisperModel());
    ScratchFolder folder;
    // A clip whose words survive the encoder's default AAC bit rate; the loss changes a word or
    // two in others (in two clips of the five, with the engine's own settings as with ours).
    const std::string wav = librivoxPath("sense_and_sensibility_01_austen_64kb-0890");
    const std::string flac = folder.path("clip.flac");
    const std::string m4a = folder.path("clip.m4a");
    // ffmpeg picks the format from the file extension.
    for (const std::string& copy : {flac, m4a})
        ASSERT_TRUE(runQuietly("ffmpeg -nostdin -y -i " + shellQuoted(wav) + " " + shellQuoted(copy))) << copy;
    const std::vector<JobOutcome> outcomes = transcribeAll({wav, flac, m4a}, {"--segments"});
    const Json original = resultLine(outcomes[0], wav, true);
    ASSERT_FALSE(original.is_null());
    ASSERT_FALSE(wordTexts(original).empty());
    // Index 0 is the WAV that the copies are compared with.
    for (std::size_t index : {1u, 2u}) {
        SCOPED_TRACE(index == 1 ? "flac" : "m4a");
        const Json copy = resultLine(outcomes[index], index == 1 ? flac : m4a, true);
        if (copy.is_null()) continue;
        EXPECT_EQ(wordTexts(copy), wordTexts(original));
        EXPECT_EQ(copy["text"], original["text"]);
        // Both keep the exact length: FLAC counts its frames, the .m4a's edit list hides the priming.
        EXPECT_EQ(copy["durationMs"], original["durationMs"]);
    }
}

TEST(TranscribeDamaged, ASpoiledFlacOggOrM4aGivesTheWordsBeforeTheDamage)
{
    ScratchFolder folder;
    // Two sentences apart, so that damage inside the second cannot change how the first is heard.
    const std::string wav = folder.path("two.wav");
    // The first clip gets 1.5 s of silence at its end and is piped in sox's own format to a second
    // sox, which appends the other clip.
    ASSERT_TRUE(runQuietly("sox " + shellQuoted(librivoxPath("sense_and_sensibility_01_austen_64kb-0880")) +
                           " -p pad 0 1.5 | sox - " +
                           shellQuoted(librivoxPath("sense_and_sensibility_01_austen_64kb-0890")) + " " +
                           shellQuoted(wav)));
    std::vector<std::string> paths{wav};
    for (const char* extension : {"flac", "ogg", "m4a"}) {
        const std::string path = folder.path(std::string("spoiled.") + extension);
        ASSERT_TRUE(runQuietly("ffmpeg -nostdin -loglevel quiet -y -i " + shellQuoted(wav) + " " + shellQuoted(path)));
        std::string bytes = readFile(path);
        // Overwrites 64 bytes in place from four fifths of the way in, bytes 80000 to 80063 of a
        // 100000-byte file. The size is unchanged, so everything after the damage keeps its
        // offset.
        bytes.replace(bytes.size() * 4 / 5, 64, 64, char(0xff));
        writeFile(path, bytes);
        paths.push_back(path);
    }
    // Four runs at once on a loaded machine: a limit well above the default's 30 s.
    const std::vector<JobOutcome> outcomes = transcribeAll(paths, {"--segments", "--timeout", "240"});
    const Json original = resultLine(outcomes[0], wav, true);
    ASSERT_FALSE(original.is_null());
    std::vector<std::string> firstSentence;
    for (const Json& word : original["words"])
        if (word["end"].get<double>() < 3.5) firstSentence.push_back(word["text"]);
    ASSERT_FALSE(firstSentence.empty());
    for (std::size_t index = 1; index < paths.size(); ++index) {
        SCOPED_TRACE(paths[index]);
        const Json spoiled = resultLine(outcomes[index], paths[index], true);
        if (spoiled.is_null()) continue;
        const std::vector<std::string> words = wordTexts(spoiled);
        // Must stop the test when it fails, since the next line would otherwise build a range past
        // the end of words. Only that prefix is compared; what follows it may differ.
        ASSERT_GE(words.size(), firstSentence.size()) << spoiled["text"];
        EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + long(firstSentence.size())), firstSentence);
        // Each container states the length, which damage inside the audio does not change.
        EXPECT_EQ(spoiled["durationMs"], original["durationMs"]);
    }
}

struct SilenceCase {
    std::uint32_t sampleRate;
    std::uint16_t channels;
    // Counts sample times, not samples, so the number of channels does not alter the length.
    std::int64_t frames;
    // Written out by hand, so the rounding is also checked against fixed numbers and not only
    // against roundedMilliseconds in resultLine.
    std::int64_t durationMs;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SilenceCase.
void PrintTo(const SilenceCase& silence, std::ostream* stream)
{
    *stream << silence.frames << " frames at " << silence.sampleRate << " Hz, " << silence.channels << " channels";
}

class TranscribeSilence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(TranscribeSilence, GivesNoWordsAndTheRoundedLength)
{
    ScratchFolder folder;
    const std::string path = folder.path("silence.wav");
    writeSilentWav(path, GetParam().sampleRate, GetParam().channels, GetParam().frames);
    const JobOutcome outcome = runTranscriber({"transcribe", "--timeout", generousTimeout, "--segments", path});
    const Json line = resultLine(outcome, path, true);
    ASSERT_FALSE(line.is_null());
    EXPECT_EQ(line["durationMs"], GetParam().durationMs);
    EXPECT_EQ(line["text"], "");
    // The member must be an empty array; null would not compare equal.
    EXPECT_EQ(line["words"], Json::array());
}

INSTANTIATE_TEST_SUITE_P(Lengths, TranscribeSilence,
                         ::testing::Values(SilenceCase{16000, 1, 8, 1},          // 0.5 ms: a half goes up
                                           SilenceCase{16000, 1, 16007, 1000},   // 1000.4375 ms
                                           SilenceCase{16000, 1, 16008, 1001},   // 1000.5 ms
                                           SilenceCase{44100, 2, 44123, 1001},   // 1000.52 ms, stereo
                                           SilenceCase{22050, 1, 22061, 1000}),  // 1000.498 ms
                         [](const auto& info) {
                             // Gives names such as 8FramesAt16000Hz1Channels. Test names must be
                             // unique, so two cases may not share all three values.
                             return std::to_string(info.param.frames) + "FramesAt" + std::to_string(info.param.sampleRate) +
                                    "Hz" + std::to_string(info.param.channels) + "Channels";
                         });

TEST(TranscribeSynthesized, SpeechFromEspeakIsHeard)
{
    const SpeechSettingsFile base = SpeechSettingsFile::whisper(baseWhisperModel());
    ScratchFolder folder;
    const std::string sentences =
        "The weather was cold and grey this morning. We walked to the station and waited for the train. "
        "My sister bought a newspaper and read it on the way to work.";
    // espeak-ng writes 22050 Hz, so the program's own conversion to the recogniser's rate is in play;
    // the engine's command line reads 16 kHz only and gets a copy converted by sox.
    const std::string spoken = folder.path("spoken.wav");
    const std::string spoken16k = folder.path("spoken-16k.wav");
    ASSERT_TRUE(runQuietly("espeak-ng -v en-us -w " + shellQuoted(spoken) + " " + shellQuoted(sentences)));
    ASSERT_TRUE(runQuietly("sox " + shellQuoted(spoken) + " -r 16000 " + shellQuoted(spoken16k)));
    // Refers to spoken16k, which is declared earlier and so outlives the future even if an
    // assertion below ends the test.
    auto engine = std::async(std::launch::async, [&] { return engineTranscript(spoken16k); });
    const Json line = resultLine(runTranscriber({"transcribe", "--timeout", generousTimeout, spoken}), spoken, false);
    ASSERT_FALSE(line.is_null());
    const WordErrors program = wordErrors(wordsOf(sentences), wordsOf(line["text"]));
    const WordErrors commandLine = wordErrors(wordsOf(sentences), wordsOf(engine.get()));
    RecordProperty("programWordErrorRate", formatted(program.percent()));
    RecordProperty("engineWordErrorRate", formatted(commandLine.percent()));
    std::cout << "espeak-ng word error rate: program " << formatted(program.percent())
              << "%, pocketsphinx_continuous " << formatted(commandLine.percent()) << "%\n";
    // pocketsphinx hears synthetic speech poorly (about 70-80% errors); the base model gets a
    // word or two of the 31 wrong.
    EXPECT_FALSE(wordsOf(line["text"]).empty());
    // With 31 reference words, three errors (9.7%) pass and four (12.9%) fail.
    EXPECT_LE(program.percent(), 10.0);
}

}  // namespace
}  // namespace ostrel::testing
