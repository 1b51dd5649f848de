#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <thread>

#include "PulseFixtures.hpp"
#include "support/ScratchFolder.hpp"
#include "support/WaitUntil.hpp"

namespace ostrel::testing::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Tones no other test plays, so that a suite running alongside cannot put them into a recording.
constexpr int kRecordedHertz = 700;
constexpr int kExcludedHertz = 550;
constexpr int kKeptHertz = 1250;

void awaitEnd(RunningJob& job) { job.waitForOutput(std::string_view("\0", 1)); }

// Records until `stop` has run in the parent, once the "ready" line is out.
JobOutcome record(const std::filesystem::path& file, std::vector<std::string> extra,
                  const std::function<void(RunningJob&)>& stop)
{
    std::vector<std::string> arguments = {"systemaudio", "--out", file.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    JobOptions options;
    options.closeInput = false;
    options.parent = [&](RunningJob& job) {
        if (!job.waitForOutput(R"({"kind":"ready")")) return;
        stop(job);
        awaitEnd(job);
    };
    return program(arguments, options);
}

void stopAfter(RunningJob& job, std::chrono::milliseconds length, int signal)
{
    std::this_thread::sleep_for(length);
    kill(job.pid(), signal);
}

// The ready line, then the done line whose byte count is the file's size.
void expectReadyThenDone(const JobOutcome& outcome, const std::filesystem::path& file)
{
    const std::vector<std::string> lines = outcome.lines();
    ASSERT_EQ(lines.size(), 2u) << outcome.standardOutput;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\{"kind":"ready","ms":\d+\})"))) << lines[0];
    std::smatch bytes;
    const std::string done = R"(\{"kind":"done","path":)" + json(file.string()).dump() + R"(,"ms":\d+,"bytes":(\d+)\})";
    ASSERT_TRUE(std::regex_match(lines[1], bytes, std::regex(done))) << lines[1];
    EXPECT_EQ(std::stoull(bytes[1]), std::filesystem::file_size(file));
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.standardError, "");
}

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
    void SetUp() override { ASSERT_TRUE(serverIsUp()) << "run under scripts/with-test-pulse.sh"; }
    ScratchFolder scratch;
};

TEST_F(SystemAudio, PermissionAnswersWithoutAPermissionLibrary)
{
    const std::regex os(R"("os":"\d+\.\d+(\.\d+)?"\})");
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
    ASSERT_TRUE(waitUntil([&] { return tone.playing(); }));
    const auto file = scratch.path() / "rec.m4a";
    const JobOutcome recorded = record(file, {}, [](RunningJob& job) { stopAfter(job, 2500ms, SIGTERM); });
    expectReadyThenDone(recorded, file);

    const JobOutcome probed = tool("ffprobe", {"-v", "quiet", "-show_entries", "stream=codec_name,channels,sample_rate",
                                               "-of", "csv=p=0", file.string()});
    EXPECT_EQ(probed.standardOutput, "aac," + std::to_string(int(sinkRate(sink))) + ",1\n");
    const Decoded decoded = decode(file);
    ASSERT_TRUE(decoded.ok);
    EXPECT_GT(decoded.seconds(), 2.0);
    // The sink renders ahead of what it plays: the first part of a recording may be older silence.
    const auto steady = tail(decoded.samples, decoded.rate, 1.0, 0.1);
    const double tone700 = tonePower(steady, decoded.rate, kRecordedHertz);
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
    EXPECT_GT(keptPower, 100 * tonePower(steady, decoded.rate, kKeptHertz * 1.1));
    EXPECT_GT(keptPower, 1000 * excludedPower) << "kept " << keptPower << ", excluded " << excludedPower;
}

struct StopCase {
    const char* label;
    std::function<void(RunningJob&)> stop;
};

// Test names in listings show the case, not its bytes.
void PrintTo(const StopCase& testCase, std::ostream* out) { *out << testCase.label; }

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
                                   std::this_thread::sleep_for(1s);
                                   job.closeInput();
                               }},
                      StopCase{"Sigterm", [](RunningJob& job) { stopAfter(job, 1s, SIGTERM); }},
                      StopCase{"Sigint", [](RunningJob& job) { stopAfter(job, 1s, SIGINT); }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SystemAudio, AKilledRecordingLeavesWhatItHadWritten)
{
    const auto file = scratch.path() / "killed.m4a";
    const JobOutcome recorded = record(file, {}, [](RunningJob& job) { stopAfter(job, 3500ms, SIGKILL); });
    EXPECT_EQ(recorded.signal, SIGKILL);
    EXPECT_EQ(recorded.standardError, "");
    EXPECT_EQ(recorded.lines().size(), 1u) << recorded.standardOutput;
    const Decoded decoded = decode(file);
    ASSERT_TRUE(decoded.ok);
    EXPECT_GE(decoded.seconds(), 2.0);
}

TEST_F(SystemAudio, EndOfInputAtOnceStillClosesTheFileAndAnyCaseOfTheExtensionWorks)
{
    const auto file = scratch.path() / "Upper.M4A";
    const JobOutcome recorded = program({"systemaudio", "--out", file.string()});
    const std::vector<std::string> lines = recorded.lines();
    ASSERT_EQ(lines.size(), 1u) << recorded.standardOutput;
    std::smatch bytes;
    ASSERT_TRUE(std::regex_match(lines[0], bytes,
                                 std::regex(R"(\{"kind":"done","path":)" + json(file.string()).dump() +
                                            R"(,"ms":\d+,"bytes":(\d+)\})")))
        << recorded.standardOutput;
    EXPECT_EQ(std::stoull(bytes[1]), std::filesystem::file_size(file));
    EXPECT_EQ(recorded.exitStatus, 0);
    EXPECT_EQ(recorded.standardError, "");
    EXPECT_EQ(tool("ffprobe", {"-v", "quiet", file.string()}).exitStatus, 0);
}

TEST_F(SystemAudio, RefusesOtherNamesAndFoldersThatDoNotExist)
{
    const std::string badName = R"({"error":"bad-usage","message":"The output file must end in .m4a."})";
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
        EXPECT_FALSE(std::filesystem::exists(file)) << name;
    }
}

}  // namespace
}  // namespace ostrel::testing::e2e
