/*
 * Checks live transcription from standard input to the JSON lines it prints, against a simulated
 * speech platform. A test scripts the platform first, then runs Transcription::stream in a child
 * through runJob, and afterwards compares the output, the exit status and the journal of platform
 * calls the child made. Times in the expected lines come from the simulated clock, which moves
 * only where a test advances it, so they are exact. The last two tests run only the input pump, to
 * see how it handles reads that block or are interrupted.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "SimulatedPlatform.hpp"
#include "output/JsonLine.hpp"
#include "support/JobRunner.hpp"
#include "transcription/LiveTranscription.hpp"
#include "transcription/StreamFeeder.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using platform::AudioFormat;
using platform::SampleType;
using platform::SimAnalysisScript;
using platform::SimFailurePoint;
using platform::simResult;
using testing::ChildJournal;
using testing::JobOptions;
using testing::JobOutcome;
using testing::SimulatedPlatform;

// Fits only runs that do not advance the clock before the ready moment; its ms is fixed at 0.
const std::string readyLine = R"({"kind":"ready","locale":"en-US","sampleRate":16000,"encoding":"s16le","channels":1,"ms":0})";

// The text goes in as it stands, so a caller must pass it already escaped for JSON, with a line
// break written as backslash and n.
std::string doneLine(const std::string& text, std::int64_t audioMs, std::int64_t ms = 0)
{
    return R"({"kind":"done","text":")" + text + R"(","audioMs":)" + std::to_string(audioMs) +
           R"(,"ms":)" + std::to_string(ms) + R"(,"locale":"en-US"})";
}

std::vector<std::string> callsStartingWith(const std::vector<std::string>& calls, const std::string& prefix)
{
    std::vector<std::string> matching;
    for (const std::string& call : calls) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test that does not scan the rest of the call.
        if (call.rfind(prefix, 0) == 0) matching.push_back(call);
    }
    return matching;
}

// Standard input as a regular file, so that every read returns as much as was asked for.
class InputFile {
public:
    // The process id in the name keeps test processes running side by side from overwriting each
    // other's file.
    explicit InputFile(std::size_t bytes) : path_(::testing::TempDir() + "live-input-" + std::to_string(::getpid()))
    {
        std::ofstream(path_, std::ios::binary) << std::string(bytes, '\x01');
    }
    ~InputFile() { ::unlink(path_.c_str()); }

    // In the child: replaces standard input with the file.
    void becomeStandardInput() const
    {
        // dup2 makes descriptor 0 a second handle on the file, so the first one can be closed.
        const int fd = ::open(path_.c_str(), O_RDONLY);
        ::dup2(fd, STDIN_FILENO);
        ::close(fd);
    }

private:
    std::string path_;
};

// English installed; each test scripts the analysis.
struct LiveJob {
    // Must be declared before the journal, which is constructed from it.
    SimulatedPlatform simulated;
    ChildJournal journal{simulated};

    LiveJob() { simulated.supportEnglish(true); }

    JobOutcome run(JobOptions options = {}, const InputFile* input = nullptr)
    {
        return testing::runJob(
            [&] {
                // Has to happen inside the child and before streaming starts; in the parent it
                // would replace the test process's own standard input.
                if (input) input->becomeStandardInput();
                Transcription::stream(simulated.platform, {"en-US"});
            },
            options);
    }
};

TEST(Stream, InputClosedAtOnceGivesReadyThenAnEmptyDone)
{
    LiveJob job;
    // The start instant comes before every check; later lines count from the ready moment.
    job.journal.advanceOn("isAvailable", 1s);
    // With the second added above, 1250.9 ms have passed by the ready line, which cuts the
    // fraction off and says 1250.
    job.journal.advanceOn("prepareToAnalyze", 250900us);
    // Counted from the ready moment, so the done line says 40 and not 1290.
    job.journal.advanceOn("finalize", 40ms);

    const JobOutcome outcome = job.run();
    EXPECT_EQ(outcome.lines(),
              (std::vector<std::string>{
                  R"({"kind":"ready","locale":"en-US","sampleRate":16000,"encoding":"s16le","channels":1,"ms":1250})",
                  doneLine("", 0, 40)}));
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.standardError, "");

    const std::vector<std::string> calls = job.journal.lines();
    EXPECT_EQ(callsStartingWith(calls, "makeTranscriber"),
              (std::vector<std::string>{"makeTranscriber en_US volatileResults fastResults"}));
    EXPECT_EQ(callsStartingWith(calls, "prepareToAnalyze"), (std::vector<std::string>{"prepareToAnalyze none"}));
    // With no bytes to read, not even an empty buffer may reach the analyzer.
    EXPECT_TRUE(callsStartingWith(calls, "input").empty());
}

TEST(Stream, AudioMsCountsTheWholeFramesThatReachedTheAnalyzer)
{
    struct Case {
        std::size_t bytes;
        std::int64_t audioMs;
    };
    // A frame is 2 bytes and 16 frames make a millisecond. 3 bytes hold one whole frame, which
    // rounds down to 0 ms; 32001 bytes lose the odd one and stay at 1000; 131172 bytes are 65586
    // frames, or 4099.125 ms, given as 4099.
    for (const Case& test : {Case{32000, 1000}, Case{3, 0}, Case{32001, 1000}, Case{131172, 4099}}) {
        SCOPED_TRACE(test.bytes);
        LiveJob job;
        JobOptions options;
        options.standardInput = std::string(test.bytes, '\0');
        const JobOutcome outcome = job.run(options);
        EXPECT_EQ(outcome.lines(), (std::vector<std::string>{readyLine, doneLine("", test.audioMs)}));
        EXPECT_EQ(outcome.exitStatus, 0);
    }
}

TEST(Stream, ResultsArriveAsTheAnalyzerHearsTheInput)
{
    LiveJob job;
    SimAnalysisScript script;
    // Answers each buffer with a partial result spanning exactly that buffer, so the output shows
    // both how the input was cut up and where each piece was placed in time.
    script.onInput = [](const platform::SimReceivedInput& input) {
        const double start = input.bufferStartTime.seconds();
        const double end = start + input.frameLength / 16000.0;
        return std::vector<platform::SpeechResult>{
            simResult({{"heard " + std::to_string(input.frameLength) + " frames", start, end}}, start, end, false)};
    };
    job.simulated.speech.addAnalysis(script);
    // Two full reads of 65536 bytes and a rest of 100, hence buffers of 32768, 32768 and 50
    // frames. The borders lie at 2.048 s and 4.096 s, printed as 2.05 and 4.10; the last buffer
    // ends at 4.099 s, so its start and end print alike.
    const InputFile input(131172);

    const JobOutcome outcome = job.run({}, &input);
    EXPECT_EQ(outcome.lines(),
              (std::vector<std::string>{
                  readyLine,
                  R"({"kind":"partial","text":"heard 32768 frames","start":0.00,"end":2.05,"ms":0})",
                  R"({"kind":"partial","text":"heard 32768 frames","start":2.05,"end":4.10,"ms":0})",
                  R"({"kind":"partial","text":"heard 50 frames","start":4.10,"end":4.10,"ms":0})",
                  doneLine("", 4099)}));
    EXPECT_EQ(outcome.standardError, "");
    // One buffer per 65536-byte read, stamped in input frames.
    EXPECT_EQ(callsStartingWith(job.journal.lines(), "input"),
              (std::vector<std::string>{"input start=0/16000 frames=32768", "input start=32768/16000 frames=32768",
                                        "input start=65536/16000 frames=50"}));
}

TEST(Stream, DoneJoinsTheRawFinalTextsAndSkipsBlankLines)
{
    LiveJob job;
    SimAnalysisScript script;
    // Each result tests one rule: partials are trimmed, blank results print no line, the segments
    // of a result are joined, and only final results enter the done text. The blank final counts
    // there too: its space, line break and space stay between the two sentences, and only the ends
    // of the whole text are trimmed.
    script.results = {simResult({{"  hel", 0, 0.3}}, 0, 0.3, false),
                      simResult({{"   ", 0, 0.3}}, 0, 0.3, false),
                      simResult({{" Hello ", 0, 0.4}, {"there. ", 0.4, 0.8}}, 0, 0.8, true),
                      simResult({{" \n ", 0.8, 1.0}}, 0.8, 1.0, true),
                      simResult({{"never joined", 1.0, 1.2}}, 1.0, 1.2, false),
                      simResult({{"How are you?\n", 1.2, 2.125}}, 1.2, 2.125, true)};
    job.simulated.speech.addAnalysis(script);
    // Times are cut to whole milliseconds, so 1999 us prints as 1. The result lines carry that 1
    // as well, because they are expected only after finalize has been called.
    job.journal.advanceOn("finalize", 1999us);

    const JobOutcome outcome = job.run();
    EXPECT_EQ(outcome.lines(),
              (std::vector<std::string>{
                  readyLine,
                  R"({"kind":"partial","text":"hel","start":0.00,"end":0.30,"ms":1})",
                  R"({"kind":"final","text":"Hello there.","start":0.00,"end":0.80,"ms":1})",
                  R"({"kind":"partial","text":"never joined","start":1.00,"end":1.20,"ms":1})",
                  R"({"kind":"final","text":"How are you?","start":1.20,"end":2.13,"ms":1})",
                  doneLine(R"(Hello there.  \n How are you?)", 0, 1)}));
    EXPECT_EQ(outcome.exitStatus, 0);
}

TEST(Stream, AFailedResultReadStillEndsWithDoneButEmptyText)
{
    LiveJob job;
    SimAnalysisScript script;
    script.failAt = SimFailurePoint::results;
    // Two finals get out before the reading fails, and the third must never appear. The lines
    // already printed stand, but the done line must not repeat their text, and the run still
    // counts as a success.
    script.resultsBeforeFailure = 2;
    script.results = {simResult({{"one", 0, 1}}, 0, 1, true), simResult({{"two", 1, 2}}, 1, 2, true),
                      simResult({{"three", 2, 3}}, 2, 3, true)};
    job.simulated.speech.addAnalysis(script);

    const JobOutcome outcome = job.run();
    EXPECT_EQ(outcome.lines(),
              (std::vector<std::string>{readyLine, R"({"kind":"final","text":"one","start":0.00,"end":1.00,"ms":0})",
                                        R"({"kind":"final","text":"two","start":1.00,"end":2.00,"ms":0})",
                                        doneLine("", 0)}));
    EXPECT_EQ(outcome.exitStatus, 0);
}

TEST(Stream, FailuresEndTheRunWithOneErrorLine)
{
    // Shared by the prepare and start cases, which a caller cannot tell apart from the output.
    const std::string notStarted = R"({"error":"failed","message":"Live transcription could not be started."})";
    struct Case {
        const char* name;
        SimFailurePoint failAt;
        bool available;
        bool supported;
        bool installed;
        bool wantsConversion;
        std::vector<std::string> lines;
    };
    // Only the finalize case gets as far as the ready line; in the others the error must be the
    // sole output, so a caller never sees ready from a run that could not start.
    const Case cases[] = {
        {"unavailable", SimFailurePoint::none, false, true, true, false,
         {R"({"error":"unavailable","message":"Speech recognition is not available on this Mac."})"}},
        {"unsupported", SimFailurePoint::none, true, false, true, false,
         {R"({"error":"locale-unsupported","message":"No transcriber for the languages requested."})"}},
        {"model missing", SimFailurePoint::none, true, true, false, false,
         {R"({"error":"model-not-installed","message":"The speech model has not been installed yet."})"}},
        {"no converter", SimFailurePoint::none, true, true, true, true,
         {R"({"error":"failed","message":"Audio from this machine could not be prepared for the recogniser."})"}},
        {"prepare", SimFailurePoint::prepare, true, true, true, false, {notStarted}},
        {"start", SimFailurePoint::start, true, true, true, false, {notStarted}},
        {"finalize", SimFailurePoint::finalize, true, true, true, false,
         {readyLine, R"({"error":"failed","message":"Live transcription could not be finished."})"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Built anew for each case, so that one case's settings and script do not carry over to
        // the next.
        SimulatedPlatform simulated;
        // Without this call no language is supported at all, so the installed flag of the
        // unsupported case has no effect.
        if (test.supported) simulated.supportEnglish(test.installed);
        simulated.speech.setAvailable(test.available);
        if (test.wantsConversion) {
            // Differs from the 16 kHz 16-bit input, so the audio needs a converter, and the run
            // must fail because it gets none.
            simulated.speech.setBestAudioFormat(AudioFormat::make(SampleType::float32, 48000, 1, false));
        }
        SimAnalysisScript script;
        script.failAt = test.failAt;
        simulated.speech.addAnalysis(script);
        JobOptions options;
        options.standardInput = std::string(1000, '\0');
        const JobOutcome outcome =
            testing::runJob([&] { Transcription::stream(simulated.platform, {"en-US"}); }, options);
        EXPECT_EQ(outcome.lines(), test.lines);
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.standardError, "");
    }
}

// The peak resident memory of a running process, in bytes (0 when it cannot be read).
std::int64_t peakResidentBytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // VmHWM is the kernel's high-water mark in kB. The number starts after the 6 characters of
        // the label; stoll skips the blanks before it and stops at the unit.
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

#if defined(__SANITIZE_ADDRESS__)
// Its quarantine keeps every freed buffer for a while, so the peak grows with the input anyway.
constexpr bool sanitizerHoldsFreedMemory = true;
#else
constexpr bool sanitizerHoldsFreedMemory = false;
#endif

// A caller that writes far faster than the analyzer takes audio: the helper reads only as fast
// as the analyzer goes, so its memory stays flat, and every frame is still analysed.
TEST(Stream, InputFasterThanTheAnalyzerIsReadOnlyAsItIsTakenAndAllOfItAnalysed)
{
    constexpr std::size_t chunk = 65536;
    constexpr std::size_t chunks = 4096;  // 256 MiB, 2.3 hours of audio
    LiveJob job;
    SimAnalysisScript script;
    // The test measures memory, and samples held by the simulator would count towards the child's
    // peak.
    script.keepsInputSamples = false;
    script.onInput = [](const platform::SimReceivedInput&) {
        // A real pause, not simulated time, so the writer truly gets ahead while the expected ms
        // stays 0. At 65536 bytes a read there are at least 4096 buffers, so the run takes 4
        // seconds or more, well within the timeout below.
        std::this_thread::sleep_for(1ms);
        return std::vector<platform::SpeechResult>{};
    };
    job.simulated.speech.addAnalysis(script);
    std::int64_t before = 0;
    std::int64_t after = 0;
    JobOptions options;
    // The parent callback writes the input and closes it itself, after its second memory reading.
    options.closeInput = false;
    options.timeout = 120s;
    options.parent = [&](testing::RunningJob& child) {
        before = peakResidentBytes(child.pid());
        const std::string zeros(chunk, '\0');
        // A failed ASSERT leaves only this lambda, not the test, so the checks after the run are
        // still made.
        for (std::size_t written = 0; written < chunks; ++written) ASSERT_TRUE(child.writeInput(zeros));
        // Taken before the input is closed, since the child may exit after that and its status
        // file would be gone.
        after = peakResidentBytes(child.pid());
        child.closeInput();
    };

    const JobOutcome outcome = job.run(options);
    // 268435456 bytes make 134217728 frames, and at 16 frames a millisecond the done line must say
    // exactly 8388608.
    const std::int64_t frames = std::int64_t(chunk * chunks / 2);
    EXPECT_EQ(outcome.lines(), (std::vector<std::string>{readyLine, doneLine("", frames / 16)}));
    std::int64_t analysed = 0;
    // A pipe may hand over a chunk in several pieces, so the number of buffers can vary; only the
    // sum of their frames is fixed.
    for (const std::string& call : callsStartingWith(job.journal.lines(), "input"))
        analysed += std::stoll(call.substr(call.rfind("frames=") + 7));
    EXPECT_EQ(analysed, frames);
    // Zero means the status file could not be read, and the comparison below would then prove
    // nothing.
    ASSERT_GT(before, 0);
    if (!sanitizerHoldsFreedMemory) {
        // 32 MiB leaves room for ordinary growth but is an eighth of the input, so a child that
        // queued up what it read would go over it.
        EXPECT_LT(after - before, std::int64_t(32) << 20) << "peak " << (after >> 20) << " MiB";
    }
}

// The pump on its own, on the child's main thread, reporting how many frames it passed on.
void pumpAndReport()
{
    platform::SimAudioFiles noConverters;
    // No converter is given, so the bytes count as frames in the input's own format, 2 bytes each.
    const std::shared_ptr<StreamFeeder> feeder =
        StreamFeeder::make(std::nullopt, std::make_shared<platform::AnalyzerInputStream>(), noConverters);
    // Tells the parent that the child's set-up is done and reading is about to begin; both tests
    // wait for this line before they act.
    writeLine({{"pumping", true}});
    // Returns once the input is closed, so the count written next covers everything the parent
    // sent.
    Transcription::pumpStandardInput(*feeder);
    writeLine({{"framesFed", feeder->framesFed()}});
}

TEST(PumpStandardInput, ReadsAgainWhenStandardInputWouldBlock)
{
    JobOptions options;
    options.closeInput = false;
    options.parent = [](testing::RunningJob& child) {
        // Nothing is written until the child is about to read, so that its first read can find the
        // pipe empty and fail with EAGAIN instead of waiting.
        ASSERT_TRUE(child.waitForOutput("pumping"));
        EXPECT_TRUE(child.writeInput(std::string(20000, '\0')));
        // Together 32000 bytes, or 16000 frames. Giving up at the first empty read would show as a
        // smaller count.
        EXPECT_TRUE(child.writeInput(std::string(12000, '\0')));
        child.closeInput();
    };
    const JobOutcome outcome = testing::runJob(
        [] {
            ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
            pumpAndReport();
        },
        options);
    EXPECT_EQ(outcome.lines(), (std::vector<std::string>{R"({"pumping":true})", R"({"framesFed":16000})"}));
}

TEST(PumpStandardInput, ReadsAgainWhenASignalInterruptsTheRead)
{
    JobOptions options;
    options.closeInput = false;
    options.parent = [](testing::RunningJob& child) {
        // The child installs its handler before it prints this line; a SIGUSR1 sent earlier would
        // kill it, as that is the signal's default action.
        ASSERT_TRUE(child.waitForOutput("pumping"));
        for (int signal = 0; signal < 5; ++signal) {
            ::kill(child.pid(), SIGUSR1);
            // Signals of one kind that are pending together merge into one, so the pause lets each
            // arrive separately and find the child back in its read.
            std::this_thread::sleep_for(20ms);
        }
        // Sent after the last signal, so these frames are counted only if the pump went on reading
        // after the interruptions.
        EXPECT_TRUE(child.writeInput(std::string(32000, '\0')));
        child.closeInput();
    };
    const JobOutcome outcome = testing::runJob(
        [] {
            // Without SA_RESTART a blocked read ends with EINTR when the signal arrives.
            struct sigaction action {};
            // The handler does nothing but has to exist: an ignored signal would not interrupt the
            // read.
            action.sa_handler = [](int) {};
            ::sigaction(SIGUSR1, &action, nullptr);
            pumpAndReport();
        },
        options);
    EXPECT_EQ(outcome.lines(), (std::vector<std::string>{R"({"pumping":true})", R"({"framesFed":16000})"}));
    EXPECT_EQ(outcome.exitStatus, 0);
}

}  // namespace
}  // namespace ostrel
