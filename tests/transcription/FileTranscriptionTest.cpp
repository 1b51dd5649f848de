/*
 * Checks the transcription of a finished recording, from the rounding of its duration to the
 * complete output line. The small helpers are called directly, while transcribe runs as a job
 * whose standard output, standard error and exit status are compared. The simulated platform
 * supplies the audio file and the scripted results. The journal records the calls the job makes
 * and moves the simulated clock at chosen ones, which makes the reported times exact.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SimulatedPlatform.hpp"
#include "output/Milliseconds.hpp"
#include "support/JobRunner.hpp"
#include "transcription/FileTranscription.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using platform::AudioFormat;
using platform::SampleType;
using platform::SimAnalysisScript;
using platform::SimFailurePoint;
using platform::simResult;
using testing::ChildJournal;
using testing::JobOutcome;
using testing::SimulatedPlatform;

const AudioFormat cdFormat = *AudioFormat::make(SampleType::int16, 44100, 2, true);
const std::string recording = "/scratch/note.m4a";

// 8 frames at 16000 Hz are 0.5 ms and become 1, 7 frames are 0.4375 ms and become 0, and -8 frames
// become -1. Rounding halves to even would turn the first and the last into 0.
TEST(DurationMs, RoundsFramesAtTheFilesRateHalfAwayFromZero)
{
    struct Case {
        std::int64_t frames;
        double rate;
        std::int64_t expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A rate of zero, below zero or NaN gives 0 instead of a division result. The last case would
    // be far beyond 64 bits in milliseconds and has to stop at the largest value.
    const Case cases[] = {
        {16000, 16000, 1000}, {8, 16000, 1},    {7, 16000, 0},  {24, 16000, 2},  {66150, 44100, 1500},
        {1, 3, 333},          {2, 3, 667},      {0, 48000, 0},  {16000, 0, 0},   {16000, -16000, 0},
        {16000, nan, 0},      {-8, 16000, -1},
        {std::numeric_limits<std::int64_t>::max(), 1e-3, std::numeric_limits<std::int64_t>::max()},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::to_string(test.frames) + " at " + std::to_string(test.rate));
        EXPECT_EQ(durationMs(test.frames, test.rate), test.expected);
    }
}

TEST(TimedWords, OneObjectPerTimedRunThatIsNotBlank)
{
    platform::AttributedText text;
    // Each run is a text with its start and end. The two runs without times and the timed one of
    // mere white space must all disappear from the list.
    text.runs = simResult({{"Hello", 0.1, 0.5},
                           {" ", std::nullopt, std::nullopt},
                           {" world\n", 0.5, 1.234},
                           {"untimed", std::nullopt, std::nullopt},
                           {" \t\n", 1.3, 1.4},
                           {"say \"hi\"", 1.5, 2.005}},
                          0, 3, true)
                    .text.runs;
    // Texts are trimmed and only the end time is given, with two decimals. The double nearest to
    // 2.005 lies slightly below it, so printing it with plain %.2f would give 2.00 rather than the
    // 2.01 expected here.
    EXPECT_EQ(Transcription::timedWords(text),
              (std::vector<std::string>{R"({"end":0.50,"text":"Hello"})", R"({"end":1.23,"text":"world"})",
                                        R"({"end":2.01,"text":"say \"hi\""})"}));
    EXPECT_TRUE(Transcription::timedWords(platform::AttributedText{}).empty());
}

// English installed and a stereo 44.1 kHz recording of 1.5 s in memory.
struct FileJob {
    SimulatedPlatform simulated;
    // Declared after the platform it is attached to, because members are built in this order.
    ChildJournal journal{simulated};

    FileJob()
    {
        simulated.supportEnglish(true);
        // 66150 frames at 44100 Hz are 1.5 s, hence the durationMs of 1500 in the expected lines.
        simulated.audioFiles.addFile(recording, cdFormat, 66150);
    }

    JobOutcome run(bool wantsSegments, const std::string& path = recording)
    {
        return testing::runJob(
            [&] { Transcription::transcribe(simulated.platform, path, {"en-US"}, wantsSegments); });
    }
};

TEST(Transcribe, JoinsEveryResultWithoutSeparatorAndTrimsOnlyTheEnds)
{
    FileJob job;
    SimAnalysisScript script;
    // The first result is not marked final, yet its text counts as well. Joined as they are, the
    // texts read "  Hello there.Second\n  part \n\n". Trimming the ends leaves the inner line
    // break and the two spaces before "part".
    script.results = {simResult({{"  Hello", 0.0, 0.4}, {" there.", 0.4, 0.9}}, 0, 0.9, false),
                      simResult({{"Second\n", 1.0, 1.2}}, 1.0, 1.2, true),
                      simResult({{"  part \n\n", 1.2, 1.5}}, 1.2, 1.5, true)};
    job.simulated.speech.addAnalysis(script);
    job.simulated.speech.addAnalysis(script);
    // Only the transcription counts: the checks and the opening of the file come before.
    job.journal.advanceOn("isAvailable", 5s);
    // 1234.9 ms are reported as 1234, so the elapsed time is cut off, not rounded.
    job.journal.advanceOn("analyzeSequence", 1234900us);

    const JobOutcome plain = job.run(false);
    EXPECT_EQ(plain.standardOutput,
              "{\"text\":\"Hello there.Second\\n  part\",\"durationMs\":1500,\"ms\":1234,\"locale\":\"en-US\"}\n");
    EXPECT_EQ(plain.exitStatus, 0);
    EXPECT_EQ(plain.standardError, "");

    // The words come from the single runs, each trimmed by itself, so "  Hello" and " there." stay
    // two words although they belong to one result.
    const JobOutcome segmented = job.run(true);
    EXPECT_EQ(segmented.standardOutput,
              "{\"text\":\"Hello there.Second\\n  part\",\"durationMs\":1500,\"ms\":1234,\"locale\":\"en-US\",\"words\":["
              "{\"end\":0.40,\"text\":\"Hello\"},{\"end\":0.90,\"text\":\"there.\"},"
              "{\"end\":1.20,\"text\":\"Second\"},{\"end\":1.50,\"text\":\"part\"}]}\n");
    EXPECT_EQ(segmented.exitStatus, 0);

    // The transcriber asks for time ranges only when words are wanted; the file is consumed whole.
    std::vector<std::string> made;
    for (const std::string& call : job.journal.lines()) {
        // rfind with position 0 can only match at the start, so this keeps the calls that begin
        // with either name.
        if (call.rfind("makeTranscriber", 0) == 0 || call.rfind("analyzeSequence", 0) == 0) made.push_back(call);
    }
    // The journal holds the calls of both runs in order: first the plain one, then the one with
    // words.
    EXPECT_EQ(made, (std::vector<std::string>{"makeTranscriber en_US preset", "analyzeSequence frames=66150",
                                              "makeTranscriber en_US audioTimeRange", "analyzeSequence frames=66150"}));
}

TEST(Transcribe, ARecordingWithoutSpeechGivesEmptyTextAndNoWords)
{
    FileJob job;
    // No analysis is scripted, so no results arrive. The words key is still present, as an empty
    // list, because words were asked for; ms is 0 because nothing moves the clock.
    const JobOutcome outcome = job.run(true);
    EXPECT_EQ(outcome.standardOutput,
              R"({"text":"","durationMs":1500,"ms":0,"locale":"en-US","words":[]})"
              "\n");
    EXPECT_EQ(outcome.exitStatus, 0);
}

TEST(Transcribe, ChecksTheFrameworkAndModelBeforeTheFile)
{
    struct Case {
        const char* name;
        bool available;
        std::vector<std::string> wanted;
        bool installed;
        std::string path;
        std::string line;
    };
    // The first three cases also name a missing file, so their expected error shows that the
    // earlier check wins. In the third the language is supported and only the model is absent.
    const Case cases[] = {
        {"unavailable", false, {"en-US"}, true, "/missing.wav",
         R"({"error":"unavailable","message":"Speech recognition is not available on this Mac."})"},
        {"unsupported", true, {"xx-XX"}, true, "/missing.wav",
         R"({"error":"locale-unsupported","message":"No transcriber for the languages requested."})"},
        {"model missing, unreadable file", true, {"en-US"}, false, "/missing.wav",
         R"({"error":"model-not-installed","message":"The speech model has not been installed yet."})"},
        {"unreadable file", true, {"en-US"}, true, "/missing.wav",
         R"({"error":"bad-audio","message":"That recording could not be read."})"},
        {"no frames", true, {"en-US"}, true, "/empty.wav",
         R"({"error":"bad-audio","message":"That recording is empty."})"},
        {"negative length", true, {"en-US"}, true, "/negative.wav",
         R"({"error":"bad-audio","message":"That recording is empty."})"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        SimulatedPlatform simulated;
        simulated.supportEnglish(test.installed);
        simulated.speech.setAvailable(test.available);
        // Both files can be opened; only their length is at fault. A negative frame count is
        // treated like zero and reported as an empty recording, not as an unreadable one.
        simulated.audioFiles.addFile("/empty.wav", cdFormat, 0);
        simulated.audioFiles.addFile("/negative.wav", cdFormat, -1);
        const JobOutcome outcome = testing::runJob(
            [&] { Transcription::transcribe(simulated.platform, test.path, test.wanted, false); });
        EXPECT_EQ(outcome.standardOutput, test.line + "\n");
        // A failed job still writes its one JSON line to standard output. The exit status tells it
        // from a success, and standard error stays empty.
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.standardError, "");
    }
}

TEST(Transcribe, AFailingAnalysisFinalizationOrResultReadIsReportedAsFailed)
{
    for (const SimFailurePoint point : {SimFailurePoint::analyze, SimFailurePoint::finalize, SimFailurePoint::results}) {
        SCOPED_TRACE(int(point));
        FileJob job;
        SimAnalysisScript script;
        script.failAt = point;
        // When reading the results fails, "one" has already been delivered. The expected output
        // holds only the error line, so a partly read text must not be printed.
        script.resultsBeforeFailure = 1;
        script.results = {simResult({{"one", 0, 1}}, 0, 1, true), simResult({{"two", 1, 2}}, 1, 2, true)};
        job.simulated.speech.addAnalysis(script);
        const JobOutcome outcome = job.run(true);
        EXPECT_EQ(outcome.standardOutput,
                  R"({"error":"failed","message":"That recording could not be transcribed."})"
                  "\n");
        EXPECT_EQ(outcome.exitStatus, 1);
    }
}

}  // namespace
}  // namespace ostrel
