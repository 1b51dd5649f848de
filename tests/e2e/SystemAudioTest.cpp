/*
 * Runs the program's systemaudio command against a live Pulse server and checks its output lines,
 * its exit and the M4A file it leaves. Most recordings go through one helper, which waits for the
 * ready line, lets the test's callback end the job by a signal or by closing its input, and then
 * waits for the output to finish. The file is then judged by its size, by ffprobe and by decoding
 * it, and where tones were played, by the power at their frequencies. Tests that play tones start
 * recording only once the players are running.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "PulseFixtures.hpp"
#include "support/FilePermissionOverrides.hpp"
#include "support/Files.hpp"
#include "support/Mpeg4Boxes.hpp"
#include "support/ScratchFolder.hpp"
#include "support/WaitUntil.hpp"

namespace ostrel::testing::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Tones no other test plays, so that a suite running alongside cannot put them into a recording.
constexpr int kRecordedHertz = 700;
// The frequencies used for comparison, 630, 770 and 1375 Hz, differ from all three tones, so a
// played tone does not raise its own yardstick.
constexpr int kExcludedHertz = 550;
constexpr int kKeptHertz = 1250;

// The program's JSON lines hold no NUL byte, so they cannot satisfy this wait, which lasts until
// the output ends or the job's time is up. The length is given because a plain "\0" literal would
// make an empty view.
void awaitEnd(RunningJob& job) { job.waitForOutput(std::string_view("\0", 1)); }

// Records until `stop` has run in the parent, once the "ready" line is out; `beforeJob` prepares
// the program's process.
JobOutcome record(const std::filesystem::path& file, std::vector<std::string> extra,
                  const std::function<void(RunningJob&)>& stop, std::function<void()> beforeJob = {})
{
    std::vector<std::string> arguments = {"systemaudio", "--out", file.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    JobOptions options;
    options.closeInput = false;
    options.beforeJob = std::move(beforeJob);
    options.parent = [&](RunningJob& job) {
        // Without a ready line the callback never runs, so whatever a test sets inside it keeps
        // its initial value.
        if (!job.waitForOutput(R"({"kind":"ready")")) return;
        stop(job);
        awaitEnd(job);
    };
    return program(arguments, options);
}

// Called from the callback, so the length counts from the ready line, not from the start of the
// process.
void stopAfter(RunningJob& job, std::chrono::milliseconds length, int signal)
{
    std::this_thread::sleep_for(length);
    kill(job.pid(), signal);
}

// The ready line, then the done line whose byte count is the file's size.
void expectReadyThenDone(const JobOutcome& outcome, const std::filesystem::path& file)
{
    // The ASSERTs here leave only this function: the calling test goes on after a failure.
    const std::vector<std::string> lines = outcome.lines();
    ASSERT_EQ(lines.size(), 2u) << outcome.standardOutput;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\{"kind":"ready","ms":\d+\})"))) << lines[0];
    std::smatch bytes;
    // Dumping the path through json gives it the quotes and escapes it has in the program's line.
    // The one capture group is the byte count.
    const std::string done = R"(\{"kind":"done","path":)" + json(file.string()).dump() + R"(,"ms":\d+,"bytes":(\d+)\})";
    ASSERT_TRUE(std::regex_match(lines[1], bytes, std::regex(done))) << lines[1];
    EXPECT_EQ(std::stoull(bytes[1]), std::filesystem::file_size(file));
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.standardError, "");
}

// ffprobe reads the file as mono AAC, and it decodes into at least `seconds` of audio.
void expectDecodes(const std::filesystem::path& file, double seconds)
{
    const JobOutcome probed =
        tool("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,channels", "-of", "csv=p=0", file.string()});
    EXPECT_EQ(probed.standardOutput, "aac,1\n") << file;
    EXPECT_EQ(probed.standardError, "") << file;
    const Decoded decoded = decode(file);
    EXPECT_TRUE(decoded.ok) << file;
    // Only a lower bound, since the program records on for a moment until the stop reaches it.
    EXPECT_GE(decoded.seconds(), seconds) << file;
}

// The message goes in unescaped, so it must hold no quotes or backslashes.
std::string failureLine(const std::string& message)
{
    return R"({"error":"failed","message":")" + message + "\"}\n";
}

// Takes the digits right before "Hz": "s16le 2ch 44100Hz" gives 44100, and the 2 is passed over.
// An unknown sink or a specification without a rate gives 0, which no recording's rate matches.
double sinkRate(const std::string& sink)
{
    for (const auto& device : pactlList("sinks"))
        if (device["name"] == sink) {
            std::smatch rate;
            const std::string specification = device["sample_specification"];
            if (std::regex_search(specification, rate, std::regex(R"((\d+)Hz)"))) return std::stod(rate[1]);
        }
    return 0;
}

class SystemAudio : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so without a server each test
    // stops here.
    void SetUp() override { ASSERT_TRUE(serverIsUp()) << "run under scripts/with-test-pulse.sh"; }
    // The fixture is built anew for each test and each parameter, so file names may repeat between
    // them.
    ScratchFolder scratch;
};

TEST_F(SystemAudio, PermissionAnswersWithoutAPermissionLibrary)
{
    // Takes versions of two or three numbers, such as 12.4 or 12.4.1. The closing brace makes "os"
    // the last member.
    const std::regex os(R"("os":"\d+\.\d+(\.\d+)?"\})");
    // Each option runs in a process of its own. The expected start also fixes the order of the
    // members.
    for (const auto& [option, permission] : {std::pair{"--check", "undetermined"}, std::pair{"--request", "granted"}}) {
        const JobOutcome answered = program({"systemaudio", option});
        const std::string start = std::string(R"({"supported":true,"permission":")") + permission + R"(",)";
        EXPECT_TRUE(answered.standardOutput.starts_with(start)) << answered.standardOutput;
        EXPECT_TRUE(std::regex_search(answered.standardOutput, os)) << answered.standardOutput;
        EXPECT_EQ(answered.lines().size(), 1u);
        EXPECT_EQ(answered.exitStatus, 0);
        EXPECT_EQ(answered.standardError, "");
    }
}

TEST_F(SystemAudio, RecordsWhatIsPlayedToAacMonoAtTheSinkRate)
{
    const std::string sink = defaultSink();
    Player tone(toneFile(kRecordedHertz), sink);
    // Recording before the tone runs could leave silence in the part that is measured.
    ASSERT_TRUE(waitUntil([&] { return tone.playing(); }));
    const auto file = scratch.path() / "rec.m4a";
    const JobOutcome recorded = record(file, {}, [](RunningJob& job) { stopAfter(job, 2500ms, SIGTERM); });
    expectReadyThenDone(recorded, file);

    const JobOutcome probed = tool("ffprobe", {"-v", "quiet", "-show_entries", "stream=codec_name,channels,sample_rate",
                                               "-of", "csv=p=0", file.string()});
    // ffprobe prints the fields in its own order, not the order asked for: the rate comes before
    // the channels.
    EXPECT_EQ(probed.standardOutput, "aac," + std::to_string(int(sinkRate(sink))) + ",1\n");
    const Decoded decoded = decode(file);
    ASSERT_TRUE(decoded.ok);
    EXPECT_GT(decoded.seconds(), 2.0);
    // The sink renders ahead of what it plays: the first part of a recording may be older silence.
    const auto steady = tail(decoded.samples, decoded.rate, 1.0, 0.1);
    const double tone700 = tonePower(steady, decoded.rate, kRecordedHertz);
    // The tone must have 100 times the power, or 20 dB more, found at 630 and 770 Hz. Comparing
    // within one recording makes the check independent of the volume.
    for (const double beside : {kRecordedHertz * 0.9, kRecordedHertz * 1.1})
        EXPECT_GT(tone700, 100 * tonePower(steady, decoded.rate, beside)) << beside;
}

TEST_F(SystemAudio, LeavesOutTheExcludedProcess)
{
    // Excluding a process records every other stream on every sink, so these play on a sink of the test's own.
    TestDevice sink(TestDevice::Kind::sink, "Exclusion");
    ASSERT_TRUE(sink.loaded());
    Player excluded(toneFile(kExcludedHertz), sink.name());
    Player kept(toneFile(kKeptHertz), sink.name());
    // Both must be playing: an excluded tone that had not started would be missing from the
    // recording for the wrong reason.
    ASSERT_TRUE(waitUntil([&] { return excluded.playing() && kept.playing(); }));
    const auto file = scratch.path() / "without.m4a";
    const JobOutcome recorded = record(file, {"--exclude-pid", std::to_string(excluded.pid())},
                                       [](RunningJob& job) { stopAfter(job, 2500ms, SIGTERM); });
    expectReadyThenDone(recorded, file);

    const Decoded decoded = decode(file);
    ASSERT_TRUE(decoded.ok);
    const auto steady = tail(decoded.samples, decoded.rate, 1.0, 0.1);
    const double keptPower = tonePower(steady, decoded.rate, kKeptHertz);
    const double excludedPower = tonePower(steady, decoded.rate, kExcludedHertz);
    // First the kept tone must stand out from what lies beside it, at 1375 Hz, which shows that
    // something was recorded. Then it must be 30 dB above the excluded one.
    EXPECT_GT(keptPower, 100 * tonePower(steady, decoded.rate, kKeptHertz * 1.1));
    EXPECT_GT(keptPower, 1000 * excludedPower) << "kept " << keptPower << ", excluded " << excludedPower;
}

struct StopCase {
    // Also the end of the test's name, so it may hold only letters and digits.
    const char* label;
    // Runs after the ready line and must itself bring the job to its end.
    std::function<void(RunningJob&)> stop;
};

// Test names in listings show the case, not its bytes.
void PrintTo(const StopCase& testCase, std::ostream* out) { *out << testCase.label; }

// The fixture already derives from Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class SystemAudioStops : public SystemAudio, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SystemAudioStops, WithTheDoneLineAndAFileThatDecodes)
{
    const auto file = scratch.path() / "stopped.m4a";
    const JobOutcome recorded = record(file, {}, GetParam().stop);
    expectReadyThenDone(recorded, file);
    const Decoded decoded = decode(file);
    ASSERT_TRUE(decoded.ok);
    EXPECT_GT(decoded.seconds(), 0.5);
}

INSTANTIATE_TEST_SUITE_P(
    SystemAudioEveryTrigger, SystemAudioStops,
    ::testing::Values(StopCase{"EndOfInput",
                               [](RunningJob& job) {
                                   // Gives the recording something to hold; a stop at once has a
                                   // test of its own.
                                   std::this_thread::sleep_for(1s);
                                   job.closeInput();
                               }},
                      StopCase{"Sigterm", [](RunningJob& job) { stopAfter(job, 1s, SIGTERM); }},
                      StopCase{"Sigint", [](RunningJob& job) { stopAfter(job, 1s, SIGINT); }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SystemAudio, AKilledRecordingKeepsAllButItsLastHalfSecond)
{
    // The shorter run is killed within the half second that may be lost: 0.4 - 0.5 + 0.023 is
    // below zero, so the file need only be readable and decode. The longer one must keep about
    // 2.52 seconds.
    for (const auto length : {400ms, 3000ms}) {
        SCOPED_TRACE(length.count());
        const auto file = scratch.path() / ("killed" + std::to_string(length.count()) + ".m4a");
        std::chrono::duration<double> recorded{};
        const JobOutcome outcome = record(file, {}, [&](RunningJob& job) {
            const auto ready = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(length);
            kill(job.pid(), SIGKILL);
            // Measured rather than taken from the length, because a sleep can overrun.
            recorded = std::chrono::steady_clock::now() - ready;
        });
        EXPECT_EQ(outcome.signal, SIGKILL);
        EXPECT_EQ(outcome.standardError, "");
        // SIGKILL cannot be caught, so the ready line stands alone.
        EXPECT_EQ(outcome.lines().size(), 1u) << outcome.standardOutput;
        // A killed recording still starts with the encoder's 1024 frames of priming.
        expectDecodes(file, recorded.count() - 0.5 + 1024.0 / 44100);
    }
}

TEST_F(SystemAudio, ASigkillSoonAfterSigtermLeavesOneWholeRecordingAndNothingBeside)
{
    // The delays spread the kill over the program's finishing work, from right after SIGTERM to a
    // point where it may already have ended.
    for (const auto delay : {0ms, 2ms, 5ms, 10ms, 20ms, 50ms}) {
        SCOPED_TRACE(delay.count());
        const std::string name = "rec" + std::to_string(delay.count()) + ".m4a";
        const JobOutcome outcome = record(scratch.path() / name, {}, [&](RunningJob& job) {
            std::this_thread::sleep_for(1500ms);
            kill(job.pid(), SIGTERM);
            std::this_thread::sleep_for(delay);
            kill(job.pid(), SIGKILL);
        });
        EXPECT_EQ(outcome.standardError, "");
        // Either the kill came first or the program finished normally; which one depends on
        // timing, so both pass.
        EXPECT_TRUE(outcome.signal == SIGKILL || outcome.exitStatus == 0) << outcome.standardOutput;
        // The fragmented recording keeps all but its last half second; the finished one all of it.
        expectDecodes(scratch.path() / name, 1.0);
        // A kill in the instant between naming the finished file and renaming it leaves it under a
        // hidden name; the next recording to the same file removes it.
        if (namesIn(scratch.path()) != std::vector<std::string>{name}) {
            // Only hidden names made from this recording's own are allowed, such as ".rec5.m4a."
            // and whatever follows.
            for (const std::string& beside : namesIn(scratch.path())) {
                EXPECT_TRUE(beside == name || beside.starts_with("." + name + ".")) << beside;
            }
            // Records to the same name again, so that the check below sees whether the leftover
            // has been removed.
            record(scratch.path() / name, {}, [](RunningJob& job) { stopAfter(job, 200ms, SIGTERM); });
        }
        EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{name});
        // The next round compares the whole folder with one name, so this one's file must go.
        std::filesystem::remove(scratch.path() / name);
    }
}

TEST_F(SystemAudio, ASymbolicLinkIsWrittenThroughAndStaysALink)
{
    std::filesystem::create_directory(scratch.path() / "elsewhere");
    const auto target = scratch.path() / "elsewhere" / "rec.m4a";
    const auto link = scratch.path() / "link.m4a";
    std::filesystem::create_symlink(target, link);

    const JobOutcome recorded = record(link, {}, [](RunningJob& job) { stopAfter(job, 1500ms, SIGTERM); });

    // The done line must name the link as it was given, not its target; the file size is read
    // through the link.
    expectReadyThenDone(recorded, link);
    EXPECT_EQ(std::filesystem::read_symlink(link), target);
    // A recording that ended normally is no longer fragmented, so the finished file did reach the
    // target.
    EXPECT_FALSE(isFragmented(target));
    expectDecodes(target, 1.0);
    // Nothing may be left beside the link or beside its target.
    EXPECT_EQ(namesIn(scratch.path()), (std::vector<std::string>{"elsewhere", "link.m4a"}));
    EXPECT_EQ(namesIn(scratch.path() / "elsewhere"), std::vector<std::string>{"rec.m4a"});
}

TEST_F(SystemAudio, WhatIsNoRegularFileOrTooLongANameIsRefusedBeforeAnythingIsMade)
{
    const auto fifo = scratch.path() / "fifo.m4a";
    const auto readFifo = scratch.path() / "read-fifo.m4a";
    const auto folder = scratch.path() / "folder.m4a";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(readFifo.c_str(), 0644), 0);
    std::filesystem::create_directory(folder);
    // A reader on the FIFO, so that opening it for writing would not even wait.
    const int reader = open(readFifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // As long as a name may be, too long for the hidden name the finished recording has for an
    // instant: found out before the recording, not at its end.
    const auto longName = scratch.path() / (std::string(251, 'n') + ".m4a");
    for (const auto& path : {fifo, readFifo, folder, longName}) {
        SCOPED_TRACE(path);
        JobOptions options;
        // Standard input stays open: the refusal alone must end the run.
        options.closeInput = false;
        // Much shorter than a recording test would need, so that a run stuck on a FIFO or on its
        // input soon shows as timed out.
        options.timeout = 10s;
        const JobOutcome refused = program({"systemaudio", "--out", path.string()}, options);
        EXPECT_FALSE(refused.timedOut);
        EXPECT_EQ(refused.standardOutput, failureLine("The recording file could not be created."));
        EXPECT_EQ(refused.exitStatus, 1);
        EXPECT_EQ(refused.standardError, "");
    }
    char byte;
    // Zero means end of file: no bytes are in the FIFO and no writer holds it. A byte written by
    // the program would give 1.
    EXPECT_EQ(read(reader, &byte, 1), 0);
    close(reader);
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_TRUE(std::filesystem::is_fifo(readFifo));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_FALSE(std::filesystem::exists(longName));
}

TEST_F(SystemAudio, AFolderThatCannotTakeTheFinishedRecordingGetsNoDone)
{
    const auto locked = scratch.path() / "locked";
    const auto file = locked / "rec.m4a";
    std::filesystem::create_directory(locked);
    // Makes a good recording first, so that there is something for the refused run to leave alone.
    expectReadyThenDone(record(file, {}, [](RunningJob& job) { stopAfter(job, 1000ms, SIGTERM); }), file);
    const std::string earlier = readFile(file);

    // Locked from the start: found out before the earlier recording is touched.
    chmod(locked.c_str(), 0555);
    JobOptions options;
    // Root would pass over the folder's mode, so the program's process gives up that power before
    // it starts.
    options.beforeJob = [] { dropFilePermissionOverrides(); };
    const JobOutcome refused = program({"systemaudio", "--out", file.string()}, options);
    EXPECT_EQ(refused.standardOutput, failureLine("The recording file could not be created."));
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(readFile(file), earlier);
    expectDecodes(file, 0.9);

    // Locked while recording: the fragmented recording stays, and the job says it could not be written.
    chmod(locked.c_str(), 0755);
    const JobOutcome failed = record(
        file, {},
        [&](RunningJob& job) {
            std::this_thread::sleep_for(1500ms);
            // Locks the folder before the signal; the other way round the program could finish its
            // file first.
            chmod(locked.c_str(), 0555);
            kill(job.pid(), SIGTERM);
        },
        [] { dropFilePermissionOverrides(); });
    // Unlocks before the checks, since a failed ASSERT leaves the test at once and the scratch
    // folder would stay locked.
    chmod(locked.c_str(), 0755);
    const std::vector<std::string> lines = failed.lines();
    ASSERT_EQ(lines.size(), 2u) << failed.standardOutput;
    EXPECT_TRUE(lines[0].starts_with(R"({"kind":"ready",)")) << lines[0];
    EXPECT_EQ(lines[1] + "\n", failureLine("The recording could not be written."));
    EXPECT_EQ(failed.exitStatus, 1);
    EXPECT_EQ(failed.standardError, "");
    // Still fragmented, which shows that the file written during the recording was not replaced,
    // and it must play all the same.
    EXPECT_TRUE(isFragmented(file));
    expectDecodes(file, 1.0);
    EXPECT_EQ(namesIn(locked), std::vector<std::string>{"rec.m4a"});
}

TEST_F(SystemAudio, NothingLibpulseWritesReachesStandardError)
{
    // Under a file-size limit libpulse cannot make its shared-memory pool, and says so on fd 2.
    const auto file = scratch.path() / "limited.m4a";
    const JobOutcome recorded = record(file, {}, [](RunningJob& job) { stopAfter(job, 1000ms, SIGTERM); }, [] {
        // By default a write past the limit kills the process; with the signal ignored it fails
        // with an error instead. Both the ignored signal and the limit outlast the exec that
        // starts the program.
        signal(SIGXFSZ, SIG_IGN);
        // One mebibyte, which leaves ample room for about a second of AAC.
        const rlimit limit{1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    expectReadyThenDone(recorded, file);
    expectDecodes(file, 0.9);
}

TEST_F(SystemAudio, EndOfInputAtOnceStillClosesTheFileAndAnyCaseOfTheExtensionWorks)
{
    const auto file = scratch.path() / "Upper.M4A";
    // Does not go through record, which would hold the input open and wait for a ready line.
    const JobOutcome recorded = program({"systemaudio", "--out", file.string()});
    const std::vector<std::string> lines = recorded.lines();
    // The input has ended before recording is under way, so done comes without a ready line.
    ASSERT_EQ(lines.size(), 1u) << recorded.standardOutput;
    std::smatch bytes;
    ASSERT_TRUE(std::regex_match(lines[0], bytes,
                                 std::regex(R"(\{"kind":"done","path":)" + json(file.string()).dump() +
                                            R"(,"ms":\d+,"bytes":(\d+)\})")))
        << recorded.standardOutput;
    EXPECT_EQ(std::stoull(bytes[1]), std::filesystem::file_size(file));
    EXPECT_EQ(recorded.exitStatus, 0);
    EXPECT_EQ(recorded.standardError, "");
    // The file may hold hardly any audio, so it need only be readable, with no least length.
    EXPECT_EQ(tool("ffprobe", {"-v", "quiet", file.string()}).exitStatus, 0);
}

TEST_F(SystemAudio, RefusesOtherNamesAndFoldersThatDoNotExist)
{
    const std::string badName = R"({"error":"bad-usage","message":"The output file must end in .m4a."})";
    // The ending must be a real extension at the very end: "rec.m4a.part" has it in the middle and
    // "m4a" has no dot. A good name in a missing folder gets past that check and fails on creation
    // instead, with another error code.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rec.wav", badName},
        {"rec.m4a.part", badName},
        {"m4a", badName},
        {"missing/rec.m4a", R"({"error":"failed","message":"The recording file could not be created."})"},
    };
    for (const auto& [name, line] : cases) {
        const auto file = scratch.path() / name;
        const JobOutcome refused = program({"systemaudio", "--out", file.string()});
        EXPECT_EQ(refused.standardOutput, line + "\n") << name;
        EXPECT_EQ(refused.exitStatus, 1);
        EXPECT_EQ(refused.standardError, "");
        // A refusal must leave no file behind, not even an empty one.
        EXPECT_FALSE(std::filesystem::exists(file)) << name;
    }
}

}  // namespace
}  // namespace ostrel::testing::e2e
