/*
 * Calls the program's entry point with different argument lists and checks which job each list
 * reaches, judged by the JSON lines printed, the exit status and the speech calls made. Each call
 * of run() hands the job to runJob, which executes it in a child process, so a job may exit or
 * hang without taking the tests along. The simulated services are set up in the test process
 * before a run and the child works on its own copy of them. What the child does to that copy is
 * lost, so an observer writes the speech calls to a journal file that the test can read
 * afterwards.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "OstrelTranscribe.hpp"
#include "platform/sim/SimAudioCapture.hpp"
#include "platform/sim/SimAudioHardware.hpp"
#include "platform/sim/SimSpeechRecognition.hpp"
#include "platform/sim/SimSystemServices.hpp"
#include "support/Files.hpp"
#include "support/JobRunner.hpp"

namespace ostrel {
namespace {

using Strings = std::vector<std::string>;
using testing::JobOptions;
using testing::JobOutcome;
using testing::runJob;

// No file can be opened: the dispatch tests only need to see which job was reached.
class NoAudioFiles final : public platform::AudioFiles {
public:
    std::unique_ptr<platform::AudioFileReader> openForReading(const std::string&) override { return nullptr; }
    std::unique_ptr<platform::AudioFileWriter> openForWriting(const std::string&, const platform::AudioFileSettings&,
                                                             platform::SampleType, bool) override
    {
        return nullptr;
    }
    std::unique_ptr<platform::AudioConverter> makeConverter(const platform::AudioFormat&,
                                                           const platform::AudioFormat&) override
    {
        return nullptr;
    }
};

// The expected texts are compared with whole output lines, so field order, spacing and wording all
// count.
const std::string noFile = R"({"error":"bad-usage","message":"No audio file given."})";
const std::string unsupportedOS =
    R"({"error":"unsupported-os","message":"This Mac is running a version of macOS without on-device transcription."})";
const std::string systemAudioUsage =
    R"({"error":"bad-usage","message":"systemaudio needs --check, --request or --out <path.m4a>."})";
const std::string timedOut = R"({"error":"timeout","message":"Transcription took too long."})";

// Every test gets fresh services and an empty journal. Settings such as onDeviceTranscription or
// hangOn must be changed before run(), because a job sees them as they were when it started.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The spellings with hyphen and underscore are mixed on purpose of the checks below: the
        // installed en_US has to match the supported en-US, and de_DE has to be printed as de-DE.
        speech.addSupportedLocale("en-US", platform::Locale{"en-US"});
        speech.addSupportedLocale("de-DE", platform::Locale{"de_DE"});
        speech.setInstalledLocales({platform::Locale{"en_US"}});
        // mkstemp replaces the X characters in place, so the pattern must be a writable array and
        // is copied to journalPath only after the call.
        char pattern[] = "/tmp/ostrel-dispatch-XXXXXX";
        const int fd = mkstemp(pattern);
        // Only the file's name is needed from here on, since each journal line opens the file
        // again.
        close(fd);
        journalPath = pattern;
        // The path is copied, but hangOn is read through this at every call, so a test can still
        // set it after SetUp.
        speech.setObserver([path = journalPath, this](const std::string& call) {
            // The temporary stream is closed at the end of the statement. The line is therefore in
            // the file before the job can block below or end without flushing its streams.
            std::ofstream(path, std::ios::app) << call << "\n";
            if (call == hangOn) pause();
        });
    }
    void TearDown() override { unlink(journalPath.c_str()); }

    // The arguments are those after the program name. The last platform value is a path that does
    // not exist, so the outcome does not depend on such a file on the test machine.
    JobOutcome run(const Strings& arguments, JobOptions options = {})
    {
        const Platform platform{system, speech, audioFiles, capture, capture, "/nonexistent/TCC"};
        return runJob([&] { OstrelTranscribe::main(platform, arguments); }, options);
    }

    // The observer appends, so this returns the calls of all runs made so far in the current test,
    // not just those of the last one.
    Strings journal() const
    {
        return testing::linesOf(journalPath);
    }

    platform::SimSystemServices system;
    platform::SimSpeechRecognition speech;
    NoAudioFiles audioFiles;
    platform::SimAudioHardware hardware;
    // Must stay below hardware, which it is constructed from: members are initialised in the order
    // they are declared.
    platform::SimAudioCapture capture{hardware};
    std::string journalPath;
    std::string hangOn;  // the speech call on which the job blocks for good
};

TEST_F(Dispatch, NoArgumentsMeansNoFileOrAnUnsupportedSystemFirst)
{
    const JobOutcome outcome = run({});
    EXPECT_EQ(outcome.lines(), Strings{noFile});
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.standardError, "");

    // Without on-device transcription the system error wins over every other one: even the empty
    // argument list, which gave the missing file error above, now gives this.
    system.onDeviceTranscription = false;
    for (const Strings& arguments : {Strings{}, Strings{"probe"}, Strings{"prepare"}, Strings{"--stream"}}) {
        const JobOutcome old = run(arguments);
        EXPECT_EQ(old.lines(), Strings{unsupportedOS});
        EXPECT_EQ(old.exitStatus, 1);
    }
    // This covers all five runs above, so neither error was preceded by a speech call.
    EXPECT_TRUE(journal().empty());
}

TEST_F(Dispatch, TranscriptionJobsGetEnglishUnlessLocalesAreGiven)
{
    EXPECT_EQ(run({"probe"}).lines(), Strings{R"({"supported":true,"locale":"en-US","installed":true})"});
    Strings asked;
    // Read before the next run adds its own calls. Other speech calls may be in the journal too,
    // hence the filter.
    for (const std::string& call : journal())
        if (call.starts_with("supportedLocale")) asked.push_back(call);
    EXPECT_EQ(asked, Strings{"supportedLocale en-US"});
    // Locales are tried in the order given: xx has no entry in the simulation, so de-DE is chosen,
    // and it is not among the installed ones.
    EXPECT_EQ(run({"probe", "--locale", "xx", "--locale", "de-DE"}).lines(),
              Strings{R"({"supported":true,"locale":"de-DE","installed":false})"});
    // The locale that probe has just reported as not installed is installed once prepare is done.
    EXPECT_EQ(run({"prepare", "--locale", "de-DE"}).lines(),
              Strings{R"({"ok":true,"locale":"de-DE","installed":true})"});
}

TEST_F(Dispatch, AFileIsTranscribedUnlessStreaming)
{
    const JobOutcome file = run({"transcribe", "/nowhere/voice.m4a"});
    EXPECT_EQ(file.exitStatus, 1);
    ASSERT_EQ(file.lines().size(), 1u);
    EXPECT_NE(file.lines().front(), noFile);
    // Finding the text with rfind at position 0 is a test for a prefix. The bad-audio error shows
    // that the path was accepted and the job got as far as the file, which NoAudioFiles does not
    // open.
    EXPECT_EQ(file.lines().front().rfind(R"({"error":"bad-audio")", 0), 0u) << file.standardOutput;
    // An empty path counts as no path, even with an option after it.
    EXPECT_EQ(run({"", "--segments"}).lines(), Strings{noFile});

    // With --stream the path is ignored: live transcription reads standard input instead.
    const JobOutcome live = run({"--stream", "/nowhere/voice.m4a"});
    // The runner closes standard input by default, so the live job is ready, meets the end of its
    // input and finishes with status 0.
    ASSERT_EQ(live.lines().size(), 2u) << live.standardOutput;
    EXPECT_EQ(live.lines().front().rfind(R"({"kind":"ready")", 0), 0u);
    EXPECT_EQ(live.exitStatus, 0) << live.standardError;
}

TEST_F(Dispatch, SystemAudioNeedsAnAction)
{
    // An empty path, an option without its value and a path without --out are all refused like a
    // missing action.
    for (const Strings& arguments : {Strings{"systemaudio"}, Strings{"systemaudio", "--out", ""},
                                     Strings{"systemaudio", "--out"}, Strings{"systemaudio", "out.m4a"}}) {
        const JobOutcome outcome = run(arguments);
        EXPECT_EQ(outcome.lines(), Strings{systemAudioUsage}) << arguments.back();
        EXPECT_EQ(outcome.exitStatus, 1);
    }
    const JobOutcome check = run({"systemaudio", "--request", "--check"});
    ASSERT_EQ(check.lines().size(), 1u);
    EXPECT_EQ(check.lines().front().rfind(R"({"supported":true,"permission":)", 0), 0u) << check.standardOutput;
    EXPECT_EQ(check.exitStatus, 0);
}

TEST_F(Dispatch, TheTimeLimitAppliesToWhatEndsByItself)
{
    // A transcription job that reaches this call blocks there, so it can end only through its own
    // time limit or by being killed by the runner.
    hangOn = "isAvailable";
    // A limit applies to streaming as well when it is given. Zero, negative, not-a-number,
    // infinite and huge limits leave the job unlimited, and devices watch does not heed the
    // option.
    const struct {
        Strings arguments;
        bool limited;
    } cases[] = {
        {{"probe", "--timeout", "0.05"}, true},
        {{"prepare", "--timeout", "0.05"}, true},
        {{"/tmp/a.wav", "--timeout", "0.05"}, true},
        {{"--stream", "--timeout", "0.05"}, true},
        {{"probe", "--stream", "--timeout", "0.05"}, true},
        {{"--stream"}, false},
        {{"probe", "--timeout", "0"}, false},
        {{"probe", "--timeout", "-1"}, false},
        {{"probe", "--timeout", "nan"}, false},
        {{"probe", "--timeout", "inf"}, false},
        {{"probe", "--timeout", "1e300"}, false},
        {{"devices", "watch", "--timeout", "0.05"}, false},
    };
    for (const auto& [arguments, limited] : cases) {
        JobOptions options;
        // Input stays open, since its end would be another reason for a job to finish.
        options.closeInput = false;
        // A limited job should end after 50 ms, and its 30 seconds are only slack for a busy
        // machine. An unlimited job always uses up its 400 ms, eight times the limit that it must
        // not obey.
        options.timeout = std::chrono::milliseconds(limited ? 30000 : 400);
        const JobOutcome outcome = run(arguments, options);
        std::string shown;
        for (const auto& argument : arguments) shown += argument + " ";
        if (limited) {
            EXPECT_EQ(outcome.lines(), Strings{timedOut}) << shown;
            EXPECT_EQ(outcome.exitStatus, 1) << shown;
        } else {
            // This timedOut means that the runner killed the job, whereas the timeout line is
            // printed by the program itself. The next check makes sure that the two did not both
            // happen.
            EXPECT_TRUE(outcome.timedOut) << shown;
            EXPECT_EQ(outcome.standardOutput.find("timeout"), std::string::npos) << shown;
        }
        EXPECT_EQ(outcome.standardError, "") << shown;
    }
}

TEST_F(Dispatch, DevicesGetsTheWholeRecord)
{
    const JobOutcome outcome = run({"devices"});
    EXPECT_EQ(outcome.lines(), Strings{R"({"error":"bad-usage","message":"devices needs list, get, set or watch."})"});
    // 4000000000 exceeds the largest signed 32-bit number, 2147483647, but fits an unsigned one.
    // It has to be read as an ordinary id that no device has, not refused as bad usage.
    EXPECT_EQ(run({"devices", "get", "--id", "4000000000"}).lines().front().rfind(R"({"error":"not-found")", 0), 0u);
}

}  // namespace
}  // namespace ostrel
