#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <thread>

#include "PulseFixtures.hpp"
#include "support/ScratchFolder.hpp"
#include "support/Shell.hpp"
#include "support/WaitUntil.hpp"

extern char** environ;

namespace ostrel::testing::e2e {
namespace {

using namespace std::chrono_literals;

// Tones no other test plays, so that a suite running alongside cannot put them into a recording.
constexpr int kAlreadyPlayingHertz = 1600;
constexpr int kSecondSinkHertz = 1900;
constexpr int kMovedHertz = 2200;
constexpr int kNewDefaultHertz = 2500;
constexpr int kExcludedHertz = 2800;
constexpr int kKeptHertz = 3100;
constexpr int kRestartHertz = 1400;
constexpr int kOnDefaultHertz = 1750;
constexpr int kBesideDefaultHertz = 2650;
constexpr int kLastBurstHertz = 3400;
constexpr int kLastBurstEndHertz = 3700;
constexpr int kKeptOnDefaultHertz = 4000;
constexpr int kKeptBesideDefaultHertz = 4300;
constexpr int kExcludedOnDefaultHertz = 4600;
constexpr int kKeptPlayingHertz = 4900;
constexpr int kExcludedPlayingHertz = 5200;
constexpr int kKeptLateHertz = 5500;
constexpr int kExcludedLateHertz = 5800;
constexpr int kLoudHertz = 6100;

// The peak of a sine of that frequency in the samples (the detector is Hann-windowed).
double amplitude(const std::vector<float>& samples, double rate, double hertz)
{
    return 4 * std::sqrt(tonePower(samples, rate, hertz));
}

std::vector<float> slice(const std::vector<float>& samples, double rate, double from, double to)
{
    const auto first = std::min(samples.size(), static_cast<std::size_t>(from * rate));
    const auto last = std::min(samples.size(), static_cast<std::size_t>(to * rate));
    return {samples.begin() + static_cast<std::ptrdiff_t>(first), samples.begin() + static_cast<std::ptrdiff_t>(last)};
}

// Seconds from the start to the first 10 ms that hold the tone at a third of the level; -1 if none does.
double toneOnset(const std::vector<float>& samples, double rate, double hertz, double level)
{
    for (double at = 0; (at + 0.01) * rate <= double(samples.size()); at += 0.005)
        if (amplitude(slice(samples, rate, at, at + 0.01), rate, hertz) > level / 3) return at;
    return -1;
}

bool onPipeWire() { return outputOf("pactl info").find("on PipeWire") != std::string::npos; }

// A process of the tool found on PATH, its standard output into a file (or thrown away);
// stopped with the signal and reaped on destruction.
class Spawned {
public:
    Spawned(std::vector<std::string> arguments, const std::string& output = "/dev/null", int stopSignal = SIGKILL)
        : stopSignal_(stopSignal)
    {
        arguments.front() = outputOf("command -v " + shellQuoted(arguments.front()) + " | tr -d '\\n'");
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, argv.front(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Spawned() { stop(); }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    pid_t pid() const { return pid_; }
    void stop()
    {
        if (pid_ <= 0) return;
        kill(pid_, stopSignal_);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int stopSignal_;
};

// pactl's JSON gives some indexes as numbers and some as text.
long indexIn(const nlohmann::json& value)
{
    if (value.is_number()) return value.get<long>();
    return value.is_string() ? std::atol(value.get<std::string>().c_str()) : -1;
}

// True once the server lists a sink input of the process, on the stream or (native PipeWire
// players) on its client.
bool plays(pid_t pid)
{
    const std::string id = std::to_string(pid);
    std::set<long> clients;
    for (const auto& client : pactlList("clients"))
        if (client["properties"].value("application.process.id", "") == id) clients.insert(indexIn(client["index"]));
    for (const auto& input : pactlList("sink-inputs")) {
        if (input["properties"].value("application.process.id", "") == id) return true;
        if (input.contains("client") && clients.contains(indexIn(input["client"]))) return true;
    }
    return false;
}

std::optional<long> sinkInputOf(pid_t pid)
{
    for (const auto& input : pactlList("sink-inputs"))
        if (input["properties"].value("application.process.id", "") == std::to_string(pid))
            return indexIn(input["index"]);
    return std::nullopt;
}

// Records for as long as `during` takes once the "ready" line is out, then stops with SIGTERM.
JobOutcome recordWhile(const std::filesystem::path& file, std::vector<std::string> extra,
                       const std::function<void()>& during)
{
    std::vector<std::string> arguments = {"systemaudio", "--out", file.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    JobOptions options;
    options.closeInput = false;
    options.timeout = 60s;
    options.parent = [&](RunningJob& job) {
        if (!job.waitForOutput(R"({"kind":"ready")")) return;
        during();
        kill(job.pid(), SIGTERM);
        job.waitForOutput(std::string_view("\0", 1));
    };
    return program(arguments, options);
}

void expectDone(const JobOutcome& outcome, const std::filesystem::path& file)
{
    const std::vector<std::string> lines = outcome.lines();
    ASSERT_EQ(lines.size(), 2u) << outcome.standardOutput;
    EXPECT_TRUE(lines[1].starts_with(R"({"kind":"done")")) << lines[1];
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.standardError, "");
    EXPECT_GT(std::filesystem::file_size(file), 0u);
}

// What ffprobe says the file's audio lasts, in seconds; 0 when it cannot read the file.
double probedSeconds(const std::filesystem::path& file)
{
    const JobOutcome probed =
        tool("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()});
    if (probed.exitStatus != 0 || !probed.standardError.empty()) return 0;
    return std::atof(probed.standardOutput.c_str());
}

class RecordingOnServers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(serverIsUp()) << "run under scripts/with-test-pulse.sh or with-test-pipewire.sh"; }
    ScratchFolder scratch;
};

// A recording that leaves a process out reads its streams by themselves, and on PipeWire without
// a reader of the sink's own monitor beside them.
struct AlreadyPlaying {
    const char* name;
    int hertz;
    // 0: nobody is left out.
    int excludedHertz;
};

void PrintTo(const AlreadyPlaying& start, std::ostream* out) { *out << start.name; }

class RecordingWhileAudioPlays : public RecordingOnServers, public ::testing::WithParamInterface<AlreadyPlaying> {};

TEST_P(RecordingWhileAudioPlays, HasItInTheFirst50MsAsWithParec)
{
    const AlreadyPlaying& start = GetParam();
    const std::string sink = defaultSink();
    const auto file = scratch.path() / "playing.m4a";
    const auto parecFile = scratch.path() / "parec.raw";
    Player tone(toneFile(start.hertz), sink);
    std::optional<Player> excluded;
    std::vector<std::string> arguments = {"systemaudio", "--out", file.string()};
    if (start.excludedHertz != 0) {
        excluded.emplace(toneFile(start.excludedHertz), sink);
        arguments.insert(arguments.end(), {"--exclude-pid", std::to_string(excluded->pid())});
    }
    ASSERT_TRUE(waitUntil([&] { return tone.playing() && (!excluded || excluded->playing()); }));
    // Long enough for the sink to have rendered far ahead of what it plays.
    std::this_thread::sleep_for(1500ms);
    std::optional<Spawned> parec;
    JobOptions options;
    options.closeInput = false;
    options.parent = [&](RunningJob& job) {
        parec.emplace(std::vector<std::string>{"parec", "-d", sink + ".monitor", "--format=float32le", "--channels=1",
                                               "--rate=44100", "--raw"},
                      parecFile.string(), SIGINT);
        if (!job.waitForOutput(R"({"kind":"ready")")) return;
        std::this_thread::sleep_for(2s);
        kill(job.pid(), SIGTERM);
        job.waitForOutput(std::string_view("\0", 1));
        std::this_thread::sleep_for(1s);
        parec->stop();
    };
    const JobOutcome recorded = program(arguments, options);
    expectDone(recorded, file);

    const Decoded decoded = decode(file);
    ASSERT_TRUE(decoded.ok);
    ASSERT_GT(decoded.seconds(), 1.5);
    const double steady = amplitude(slice(decoded.samples, decoded.rate, 0.5, 1.5), decoded.rate, start.hertz);
    EXPECT_GT(steady, 0.1);
    const double onset = toneOnset(decoded.samples, decoded.rate, start.hertz, steady);
    EXPECT_GE(onset, 0);
    EXPECT_LT(onset, 0.05) << "the file begins with silence the server never played";
    if (start.excludedHertz != 0) {
        EXPECT_LT(amplitude(decoded.samples, decoded.rate, start.excludedHertz), 0.01 * steady) << "the excluded player";
    }

    std::ifstream raw(parecFile, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    std::vector<float> parecSamples(bytes.size() / sizeof(float));
    std::memcpy(parecSamples.data(), bytes.data(), parecSamples.size() * sizeof(float));
    ASSERT_GT(parecSamples.size(), 44100u);
    const double parecOnset = toneOnset(parecSamples, 44100, start.hertz, steady);
    EXPECT_GE(parecOnset, 0);
    EXPECT_LE(onset, parecOnset + 0.01) << "no later than parec on the same monitor";
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecordingWhileAudioPlays,
                         ::testing::Values(AlreadyPlaying{"Plain", kAlreadyPlayingHertz, 0},
                                           AlreadyPlaying{"Excluding", kKeptPlayingHertz, kExcludedPlayingHertz}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RecordingOnServers, APlainRecordingFollowsEveryOutputAStreamMovedAndANewDefault)
{
    const std::string speakers = defaultSink();
    TestDevice second(TestDevice::Kind::sink, "Second output");
    ASSERT_TRUE(second.loaded());
    Player onSecond(toneFile(kSecondSinkHertz), second.name());
    Player moved(toneFile(kMovedHertz), speakers);
    ASSERT_TRUE(waitUntil([&] { return onSecond.playing() && moved.playing(); }));
    std::optional<Player> onNewDefault;
    const auto file = scratch.path() / "everything.m4a";
    const JobOutcome recorded = recordWhile(file, {}, [&] {
        std::this_thread::sleep_for(800ms);
        const auto input = sinkInputOf(moved.pid());
        ASSERT_TRUE(input);
        ASSERT_TRUE(pactl({"move-sink-input", std::to_string(*input), second.name()}));
        // The default goes back at once: suites running alongside play to it.
        ASSERT_TRUE(pactl({"set-default-sink", second.name()}));
        onNewDefault.emplace(toneFile(kNewDefaultHertz), "@DEFAULT_SINK@");
        const bool started = waitUntil([&] { return onNewDefault->playing(); });
        pactl({"set-default-sink", speakers});
        ASSERT_TRUE(started);
        std::this_thread::sleep_for(2s);
    });
    expectDone(recorded, file);

    const Decoded decoded = decode(file);
    ASSERT_TRUE(decoded.ok);
    const auto steady = tail(decoded.samples, decoded.rate, 1.0, 0.1);
    const double reference = amplitude(steady, decoded.rate, kSecondSinkHertz);
    EXPECT_GT(reference, 0.1) << "a stream on a sink that is not the default";
    EXPECT_GT(amplitude(steady, decoded.rate, kMovedHertz), 0.5 * reference) << "the stream moved to another sink";
    EXPECT_GT(amplitude(steady, decoded.rate, kNewDefaultHertz), 0.5 * reference)
        << "a stream started on the new default";
}

// The server moves the streams that follow the default output, there and back: each moved
// stream's monitor is ended and made again on a sink that may have rendered seconds ahead. With a
// process left out, every kept stream is read by itself wherever the server moves it.
struct DefaultChange {
    const char* name;
    int onDefaultHertz;
    int besideHertz;
    // 0: nobody is left out.
    int excludedHertz;
};

void PrintTo(const DefaultChange& change, std::ostream* out) { *out << change.name; }

class RecordingThroughADefaultChange : public RecordingOnServers,
                                       public ::testing::WithParamInterface<DefaultChange> {};

TEST_P(RecordingThroughADefaultChange, LeavesNoHoleInTheKeptTones)
{
    const DefaultChange& change = GetParam();
    const std::string speakers = defaultSink();
    TestDevice second(TestDevice::Kind::sink, "Second output");
    ASSERT_TRUE(second.loaded());
    Player onDefault(toneFile(change.onDefaultHertz), speakers);
    Player beside(toneFile(change.besideHertz), second.name());
    std::optional<Player> excluded;
    std::vector<std::string> extra;
    if (change.excludedHertz != 0) {
        excluded.emplace(toneFile(change.excludedHertz), speakers);
        extra = {"--exclude-pid", std::to_string(excluded->pid())};
    }
    ASSERT_TRUE(waitUntil([&] { return onDefault.playing() && beside.playing() && (!excluded || excluded->playing()); }));
    const auto file = scratch.path() / "switch.m4a";
    // A stream on a sink that rendered ahead before the recording began joins it that much later.
    constexpr double kSwitchAt = 2.5;
    const JobOutcome recorded = recordWhile(file, extra, [&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(kSwitchAt));
        const bool switched = pactl({"set-default-sink", second.name()});
        std::this_thread::sleep_for(300ms);
        // Back at once: suites running alongside play to the default.
        pactl({"set-default-sink", speakers});
        ASSERT_TRUE(switched);
        std::this_thread::sleep_for(2500ms);
    });
    expectDone(recorded, file);

    const Decoded decoded = decode(file);
    ASSERT_TRUE(decoded.ok);
    ASSERT_GT(decoded.seconds(), kSwitchAt + 2.5);
    double quietestKept = 1;
    for (const int hertz : {change.onDefaultHertz, change.besideHertz}) {
        SCOPED_TRACE(std::to_string(hertz) + " Hz");
        const double steady = amplitude(tail(decoded.samples, decoded.rate, 1.0, 0.2), decoded.rate, hertz);
        EXPECT_GT(steady, 0.1);
        quietestKept = std::min(quietestKept, steady);
        const double onset = toneOnset(decoded.samples, decoded.rate, hertz, steady);
        ASSERT_GE(onset, 0);
        ASSERT_LT(onset, kSwitchAt - 0.2);
        // The longest stretch without the tone. A loaded machine may make short holes; the move
        // made one of about the sinks' render-ahead (2 s).
        double longest = 0;
        double missingSince = -1;
        for (double at = onset + 0.1; at + 0.3 < decoded.seconds(); at += 0.1) {
            const double level = amplitude(slice(decoded.samples, decoded.rate, at, at + 0.1), decoded.rate, hertz);
            if (level >= steady / 3) {
                missingSince = -1;
                continue;
            }
            if (missingSince < 0) missingSince = at;
            longest = std::max(longest, at + 0.1 - missingSince);
        }
        EXPECT_LT(longest, 0.5) << "seconds without the tone";
    }
    if (change.excludedHertz == 0) return;
    // In every quarter second, the switch there and back included: the excluded player moves with
    // the kept one, and a kept tone cut off short would smear into its frequency.
    double loudest = 0;
    for (double at = 0.1; at + 0.35 < decoded.seconds(); at += 0.25) {
        const double excluded = amplitude(slice(decoded.samples, decoded.rate, at, at + 0.25), decoded.rate,
                                          change.excludedHertz);
        EXPECT_LT(excluded, 0.01 * quietestKept) << "the excluded player at " << at << " s";
        loudest = std::max(loudest, excluded);
    }
    RecordProperty("excludedDbDownInTheLoudestWindow", std::to_string(20 * std::log10(quietestKept / loudest)));
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecordingThroughADefaultChange,
                         ::testing::Values(DefaultChange{"Plain", kOnDefaultHertz, kBesideDefaultHertz, 0},
                                           DefaultChange{"Excluding", kKeptOnDefaultHertz, kKeptBesideDefaultHertz,
                                                         kExcludedOnDefaultHertz}),
                         [](const auto& info) { return info.param.name; });

// Seconds, in 10 ms windows, that hold the tone at 0.1 or more.
double secondsWithTone(const std::vector<float>& samples, double rate, double hertz)
{
    double seconds = 0;
    for (double at = 0; (at + 0.01) * rate <= double(samples.size()); at += 0.01)
        if (amplitude(slice(samples, rate, at, at + 0.01), rate, hertz) > 0.1) seconds += 0.01;
    return seconds;
}

// The server delivers a little ahead of when the recording would need it, and the mixer holds
// that back as its reserve: at the stop the reserve is the last audio played. parec of the sink's
// monitor, stopped just before, says how much of it the server had delivered.
TEST_F(RecordingOnServers, WhatPlaysUpToTheStopIsInTheFileAsWithParec)
{
    const auto part = [&](const char* name, double seconds, int hertz) {
        const std::string path = (scratch.path() / name).string();
        EXPECT_TRUE(runQuietly("sox -q -n -r 48000 -c 1 " + shellQuoted(path) + " synth " + std::to_string(seconds) +
                               " sine " + std::to_string(hertz) + " vol 0.4"));
        return shellQuoted(path);
    };
    // A tone that turns into another 5 s after it starts and plays on through the stop.
    constexpr auto kTurn = 5s;
    const auto played = scratch.path() / "played.wav";
    ASSERT_TRUE(runQuietly("sox " + part("body.wav", 5, kLastBurstHertz) + " " + part("end.wav", 10, kLastBurstEndHertz) +
                           " " + shellQuoted(played.string())));
    const std::string sink = defaultSink();
    Player player(played.string(), sink);
    ASSERT_TRUE(waitUntil([&] { return player.playing(); }));
    const auto turned = std::chrono::steady_clock::now() + kTurn;
    // Long enough for the sink to have rendered ahead what it plays, as on a desktop.
    std::this_thread::sleep_for(1500ms);
    const auto file = scratch.path() / "last.m4a";
    const auto parecFile = scratch.path() / "parec.raw";
    const JobOutcome recorded = recordWhile(file, {}, [&] {
        Spawned parec({"parec", "-d", sink + ".monitor", "--latency-msec=20", "--format=float32le", "--channels=1",
                       "--rate=48000", "--raw"},
                      parecFile.string(), SIGINT);
        std::this_thread::sleep_until(turned + 400ms);
    });
    expectDone(recorded, file);

    const Decoded decoded = decode(file);
    ASSERT_TRUE(decoded.ok);
    std::ifstream raw(parecFile, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    std::vector<float> parecSamples(bytes.size() / sizeof(float));
    std::memcpy(parecSamples.data(), bytes.data(), parecSamples.size() * sizeof(float));
    EXPECT_GT(secondsWithTone(decoded.samples, decoded.rate, kLastBurstHertz), 0.5);
    const double parecEnd = secondsWithTone(parecSamples, 48000, kLastBurstEndHertz);
    EXPECT_GT(parecEnd, 0.1);
    EXPECT_GE(secondsWithTone(decoded.samples, decoded.rate, kLastBurstEndHertz), parecEnd - 0.06)
        << "seconds of the second tone, which began about 0.3 s before the stop";
}

struct ExcludedPlayer {
    const char* tool;
    bool pipeWireOnly;
};

void PrintTo(const ExcludedPlayer& player, std::ostream* out) { *out << player.tool; }

class RecordingWithExclusion : public RecordingOnServers, public ::testing::WithParamInterface<ExcludedPlayer> {};

TEST_P(RecordingWithExclusion, LeavesOutTheExcludedPlayerAtLeast40DbDown)
{
    if (GetParam().pipeWireOnly && !onPipeWire()) GTEST_SKIP() << GetParam().tool << " needs a PipeWire server";
    const std::string excludedTone = toneFile(kExcludedHertz);
    std::vector<std::string> player = {GetParam().tool};
    if (std::string(GetParam().tool) == "paplay") player.push_back("--device=" + defaultSink());
    player.push_back(excludedTone);
    Spawned excluded(player);
    Player kept(toneFile(kKeptHertz), defaultSink());
    ASSERT_TRUE(waitUntil([&] { return plays(excluded.pid()) && kept.playing(); }));
    const auto file = scratch.path() / "excluding.m4a";
    const JobOutcome recorded = recordWhile(file, {"--exclude-pid", std::to_string(excluded.pid())},
                                            [] { std::this_thread::sleep_for(2500ms); });
    expectDone(recorded, file);

    const Decoded decoded = decode(file);
    ASSERT_TRUE(decoded.ok);
    const auto steady = tail(decoded.samples, decoded.rate, 1.0, 0.1);
    const double keptPower = tonePower(steady, decoded.rate, kKeptHertz);
    const double excludedPower = tonePower(steady, decoded.rate, kExcludedHertz);
    EXPECT_GT(keptPower, 0.0);
    EXPECT_LT(excludedPower, 1e-4 * keptPower) << "kept " << keptPower << ", excluded " << excludedPower;
}

INSTANTIATE_TEST_SUITE_P(Players, RecordingWithExclusion,
                         ::testing::Values(ExcludedPlayer{"paplay", false}, ExcludedPlayer{"pw-play", true}),
                         [](const auto& info) { return info.param.pipeWireOnly ? "PwPlay" : "Paplay"; });

// A loud tone keeps the level it was played at for the whole recording, window by window: the
// samples arrive as played on both servers, and the file must keep them so.
TEST_F(RecordingOnServers, ALoudToneKeepsItsLevelForTenSeconds)
{
    const auto played = scratch.path() / "loud.wav";
    ASSERT_TRUE(runQuietly("sox -q -n -r 44100 -c 2 -b 16 " + shellQuoted(played.string()) + " synth 30 sine " +
                           std::to_string(kLoudHertz) + " vol 0.9"));
    Player tone(played.string(), defaultSink());
    ASSERT_TRUE(waitUntil([&] { return tone.playing(); }));
    const auto file = scratch.path() / "loud.m4a";
    const JobOutcome recorded = recordWhile(file, {}, [] { std::this_thread::sleep_for(10500ms); });
    expectDone(recorded, file);

    const Decoded decoded = decode(file);
    ASSERT_TRUE(decoded.ok);
    ASSERT_GT(decoded.seconds(), 10.0);
    // PipeWire's Pulse server now and then hands a monitor a block of zeros (parec gets them too),
    // which takes a tenth off a quarter second: two such windows are the server's.
    std::vector<double> levels;
    std::size_t off = 0;
    std::string offText;
    for (double at = 0.25; at + 0.5 < decoded.seconds(); at += 0.25) {
        levels.push_back(amplitude(slice(decoded.samples, decoded.rate, at, at + 0.25), decoded.rate, kLoudHertz));
        if (std::abs(levels.back() - 0.9) <= 0.05) continue;
        ++off;
        offText += " " + std::to_string(levels.back()) + " at " + std::to_string(at) + " s;";
    }
    EXPECT_LE(off, 2u) << "windows off the played level:" << offText;
    std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
    EXPECT_NEAR(levels[levels.size() / 2], 0.9, 0.02);
}

// The application that starts the recording leaves itself out, and is usually silent then: its
// streams must stay out whenever they appear. The excluded process is a client with a stream
// that gets no audio until 1.5 s in, or a process that connects and plays only then.
enum class LateStart { connectedButSilent, notYetConnected };

void PrintTo(LateStart start, std::ostream* out)
{
    *out << (start == LateStart::connectedButSilent ? "ConnectedButSilent" : "NotYetConnected");
}

class RecordingWithALateExclusion : public RecordingOnServers, public ::testing::WithParamInterface<LateStart> {};

TEST_P(RecordingWithALateExclusion, LeavesOutItsStreamsWhenTheyAppear)
{
    constexpr auto kPlaysFrom = 1500ms;
    const std::string sink = defaultSink();
    const auto raw = scratch.path() / "excluded.raw";
    ASSERT_TRUE(runQuietly("sox -q -n -r 44100 -c 1 -b 16 -e signed " + shellQuoted(raw.string()) + " synth 5 sine " +
                           std::to_string(kExcludedLateHertz) + " vol 0.5"));
    const auto fifo = scratch.path() / "excluded.fifo";
    std::optional<Spawned> excluded;
    if (GetParam() == LateStart::connectedButSilent) {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Opened for reading and writing, the FIFO neither blocks pacat's start nor ends.
        excluded.emplace(std::vector<std::string>{"sh", "-c",
                                                  "exec pacat --raw --format=s16le --rate=44100 --channels=1 --device=" +
                                                      shellQuoted(sink) + " <>" + shellQuoted(fifo.string())});
        ASSERT_TRUE(waitUntil([&] { return plays(excluded->pid()); }));
    } else {
        excluded.emplace(std::vector<std::string>{
            "sh", "-c",
            "sleep 1.5; exec pacat --raw --format=s16le --rate=44100 --channels=1 --device=" + shellQuoted(sink) + " " +
                shellQuoted(raw.string())});
    }
    Player kept(toneFile(kKeptLateHertz), sink);
    ASSERT_TRUE(waitUntil([&] { return kept.playing(); }));
    const auto file = scratch.path() / "late.m4a";
    std::thread feeder;
    const JobOutcome recorded = recordWhile(file, {"--exclude-pid", std::to_string(excluded->pid())}, [&] {
        std::this_thread::sleep_for(kPlaysFrom);
        // pacat takes it in as it plays.
        if (GetParam() == LateStart::connectedButSilent) {
            feeder = std::thread(
                [&] { EXPECT_TRUE(runQuietly("cat " + shellQuoted(raw.string()) + " >" + shellQuoted(fifo.string()))); });
        }
        EXPECT_TRUE(waitUntil([&] { return plays(excluded->pid()); })) << "the excluded process never played";
        std::this_thread::sleep_for(3s);
    });
    if (feeder.joinable()) feeder.join();
    expectDone(recorded, file);

    const Decoded decoded = decode(file);
    ASSERT_TRUE(decoded.ok);
    ASSERT_GT(decoded.seconds(), 4.0);
    // From when the excluded process plays to the end, in quarter seconds.
    for (double at = 1.5; at + 0.35 < decoded.seconds(); at += 0.25) {
        SCOPED_TRACE(std::to_string(at) + " s");
        const auto window = slice(decoded.samples, decoded.rate, at, at + 0.25);
        const double keptPower = tonePower(window, decoded.rate, kKeptLateHertz);
        EXPECT_GT(amplitude(window, decoded.rate, kKeptLateHertz), 0.1);
        EXPECT_LT(tonePower(window, decoded.rate, kExcludedLateHertz), 1e-4 * keptPower);
    }
}

INSTANTIATE_TEST_SUITE_P(Exclusions, RecordingWithALateExclusion,
                         ::testing::Values(LateStart::connectedButSilent, LateStart::notYetConnected),
                         ::testing::PrintToStringParamName());

// A sound server of the test's own, of the kind the shared one is, which it can stop and start
// again as a desktop's server restarts; the test process and what it starts reach this one
// instead of the shared one. PipeWire is the whole stack of scripts/with-test-pipewire.sh.
class RestartableServer {
public:
    RestartableServer() : pipeWire_(onPipeWire()), runtime_(scratch_.path() / "runtime")
    {
        std::filesystem::create_directories(runtime_);
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
        for (const char* name : {"XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "OSTREL_TEST_RUNTIME_DIR"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", (runtime_ / "pulse").c_str(), 1);
        setenv("OSTREL_TEST_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    ~RestartableServer()
    {
        stop();
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    RestartableServer(const RestartableServer&) = delete;
    RestartableServer& operator=(const RestartableServer&) = delete;

    bool start()
    {
        if (!pipeWire_) {
            server_.emplace(std::vector<std::string>{"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                                                     "--disallow-exit", "--load=module-native-protocol-unix",
                                                     "--load=module-null-sink sink_name=speakers"},
                            "/dev/null", SIGTERM);
            return waitUntil([] { return runQuietly("pactl info"); });
        }
        // The script runs its command once the stack is up and stops the stack when it ends: the
        // command is a sleep whose process id the test keeps. The script is only waited for.
        const auto holder = scratch_.path() / "holder.pid";
        std::filesystem::remove(holder);
        server_.emplace(std::vector<std::string>{std::string(OSTREL_SOURCE_DIR) + "/scripts/with-test-pipewire.sh",
                                                 "sh", "-c", "echo $$ >" + shellQuoted(holder.string()) +
                                                                 "; exec sleep 100000"},
                        "/dev/null", 0);
        return waitUntil([&] { return readHolder(holder) && onPipeWire(); }, 30s);
    }
    void stop()
    {
        if (holder_ > 0) kill(holder_, SIGTERM);
        holder_ = -1;
        server_.reset();
    }

private:
    bool readHolder(const std::filesystem::path& file)
    {
        std::ifstream(file) >> holder_;
        return holder_ > 0;
    }

    const bool pipeWire_;
    ScratchFolder scratch_;
    std::filesystem::path runtime_;
    pid_t holder_ = -1;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::optional<Spawned> server_;
};

TEST_F(RecordingOnServers, AServerRestartLeavesSilenceForTheGapAndTheRecordingGoesOn)
{
    RestartableServer server;
    ASSERT_TRUE(server.start());
    std::optional<Player> tone(std::in_place, toneFile(kRestartHertz), "speakers");
    ASSERT_TRUE(waitUntil([&] { return tone->playing(); }));
    const auto file = scratch.path() / "restarted.m4a";
    const JobOutcome recorded = recordWhile(file, {}, [&] {
        std::this_thread::sleep_for(1500ms);
        tone.reset();
        server.stop();
        std::this_thread::sleep_for(1500ms);
        ASSERT_TRUE(server.start());
        tone.emplace(toneFile(kRestartHertz), "speakers");
        ASSERT_TRUE(waitUntil([&] { return tone->playing(); }));
        std::this_thread::sleep_for(4s);
    });
    expectDone(recorded, file);

    const Decoded decoded = decode(file);
    ASSERT_TRUE(decoded.ok);
    EXPECT_GT(probedSeconds(file), 6.0);
    EXPECT_NEAR(probedSeconds(file), decoded.seconds(), 0.1);
    const double before = amplitude(slice(decoded.samples, decoded.rate, 0.2, 1.2), decoded.rate, kRestartHertz);
    const double gap = amplitude(slice(decoded.samples, decoded.rate, 2.0, 2.8), decoded.rate, kRestartHertz);
    const double after = amplitude(tail(decoded.samples, decoded.rate, 1.0, 0.1), decoded.rate, kRestartHertz);
    EXPECT_GT(before, 0.1);
    EXPECT_LT(gap, 0.01 * before) << "silence while the server was away";
    EXPECT_GT(after, 0.5 * before) << "the same file goes on once the server is back";
}

TEST_F(RecordingOnServers, AServerThatNeverComesBackFailsTheJobAndKeepsTheFile)
{
    RestartableServer server;
    ASSERT_TRUE(server.start());
    Player tone(toneFile(kRestartHertz), "speakers");
    ASSERT_TRUE(waitUntil([&] { return tone.playing(); }));
    const auto file = scratch.path() / "lost.m4a";
    JobOptions options;
    options.closeInput = false;
    options.timeout = 60s;
    options.parent = [&](RunningJob& job) {
        if (!job.waitForOutput(R"({"kind":"ready")")) return;
        std::this_thread::sleep_for(1500ms);
        server.stop();
        job.waitForOutput(std::string_view("\0", 1));
    };
    const JobOutcome recorded = program({"systemaudio", "--out", file.string()}, options);
    const std::vector<std::string> lines = recorded.lines();
    ASSERT_EQ(lines.size(), 2u) << recorded.standardOutput;
    EXPECT_EQ(lines[1], R"({"error":"failed","message":"The recording could not be written."})");
    EXPECT_EQ(recorded.exitStatus, 1);
    EXPECT_EQ(recorded.standardError, "");

    const Decoded decoded = decode(file);
    ASSERT_TRUE(decoded.ok) << "the file stays a valid recording";
    EXPECT_GT(probedSeconds(file), 10.0) << "silence while the server was tried again, at least 10 s";
    EXPECT_GT(amplitude(slice(decoded.samples, decoded.rate, 0.2, 1.2), decoded.rate, kRestartHertz), 0.1);
}

}  // namespace
}  // namespace ostrel::testing::e2e
