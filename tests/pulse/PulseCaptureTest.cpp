#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sys/wait.h>
#include <unistd.h>

#include "PulseServer.hpp"

namespace ostrel::testing::pulse {
namespace {

using namespace platform;
using namespace std::chrono_literals;

// The last second of a recording. A null sink that rendered far ahead before the recording
// began (it cannot rewind) gives its monitors nothing new until that audio has played.
std::vector<float> lastSecond(const Recording& recording)
{
    const auto frames = static_cast<std::size_t>(recording.rate);
    if (recording.samples.size() <= frames) return recording.samples;
    return {recording.samples.end() - static_cast<std::ptrdiff_t>(frames), recording.samples.end()};
}

double peak(const std::vector<float>& samples)
{
    double loudest = 0;
    for (const float sample : samples) loudest = std::max(loudest, double(std::fabs(sample)));
    return loudest;
}

class PulseCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(serverIsUp()) << "run under scripts/with-test-pulse.sh";
        run("pactl set-default-sink speakers");
        run("pactl set-sink-volume speakers 100%");
        run("pactl set-sink-mute speakers 0");
    }

    // The server may switch a sink's rate to that of what starts playing on it.
    static double sinkRate()
    {
        return std::stod(run("pactl list sinks short | awk '$2==\"speakers\" {print $6}' | tr -dc 0-9").output);
    }

    PulseBackend pulse;
    PulseAudioHardware& hardware = pulse.hardware;
    PulseAudioCapture& capture = pulse.capture;
};

TEST_F(PulseCapture, RecordsWhatIsPlayedAsMonoFloatAtTheSinkRate)
{
    Player tone(toneFile(440));
    ASSERT_TRUE(waitUntil([&] { return plays(tone.pid()); }));
    const Recording recording = record(pulse, {}, 3000ms);
    ASSERT_EQ(recording.status, noErr);
    EXPECT_EQ(recording.rate, sinkRate());
    EXPECT_TRUE(recording.monoFloatBuffers);
    EXPECT_TRUE(recording.everyCycleOnQueue);
    const auto steady = lastSecond(recording);
    EXPECT_GT(peak(steady), 0.2);
    EXPECT_GT(tonePower(steady, recording.rate, 440), 100 * tonePower(steady, recording.rate, 1000));
}

// The peak of a sine of that frequency in the samples; other tests' tones, far from it, add nothing.
double toneAmplitude(const std::vector<float>& samples, double rate, double hertz)
{
    return 2 * std::sqrt(tonePower(samples, rate, hertz));
}

// Runs of exact zeros in the samples, as [first, last) frame pairs. A sine never repeats 0.0f.
std::vector<std::pair<std::size_t, std::size_t>> digitalSilences(const std::vector<float>& samples)
{
    constexpr std::size_t kShortest = 16;
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t at = 0; at < samples.size();) {
        if (samples[at] != 0.0f) {
            ++at;
            continue;
        }
        const std::size_t from = at;
        while (at < samples.size() && samples[at] == 0.0f) ++at;
        if (at - from >= kShortest) runs.emplace_back(from, at);
    }
    return runs;
}

TEST_F(PulseCapture, AStereoToneKeepsItsLevelInTheMonoMixWithoutGaps)
{
    constexpr int kHertz = 1800;
    Player tone(stereoToneFile(kHertz, 0.9));
    ASSERT_TRUE(waitUntil([&] { return plays(tone.pid()); }));
    // The timeline waits for the first audio, which a sink that rendered ahead holds back up to 2 s.
    const Recording recording = record(pulse, {}, 4500ms);
    ASSERT_EQ(recording.status, noErr);
    // Past the first half second, by when the mixer has found the reserve the server's delivery needs.
    ASSERT_GT(recording.samples.size(), recording.rate);
    const std::vector<float> steady(recording.samples.begin() + static_cast<std::ptrdiff_t>(recording.rate / 2),
                                    recording.samples.end());
    // PipeWire's Pulse server now and then hands a monitor one graph block (at most 1024 frames) of
    // exact zeros in place of the sink's audio, or shifts what follows by a block; parec of the same
    // monitor gets them too. Such a block is allowed, a few times; the mixer itself never makes one
    // that short (a stream that runs dry is silent until it holds its reserve again, 160 ms). The
    // level is taken window by window, so that a shifted block does not cancel the tone's phase.
    constexpr std::size_t kServerBlock = 1024;
    const auto silences = digitalSilences(steady);
    std::size_t serverBlocks = 0;
    for (const auto& [from, to] : silences) {
        EXPECT_LE(to - from, kServerBlock) << "silence of " << (to - from) << " frames at " << from / recording.rate << " s";
        if (to - from <= kServerBlock) ++serverBlocks;
    }
    EXPECT_LE(serverBlocks, 3u) << "blocks of silence from the server";
    const auto window = static_cast<std::size_t>(recording.rate / 100);
    std::vector<double> levels;
    std::size_t quiet = 0;
    for (std::size_t at = 0; at + window <= steady.size(); at += window) {
        const bool touchesSilence = std::any_of(silences.begin(), silences.end(), [&](const auto& run) {
            return run.first < at + window && run.second > at;
        });
        if (touchesSilence) continue;
        const std::vector<float> part(steady.begin() + static_cast<std::ptrdiff_t>(at),
                                      steady.begin() + static_cast<std::ptrdiff_t>(at + window));
        levels.push_back(toneAmplitude(part, recording.rate, kHertz));
        if (levels.back() < 0.6) ++quiet;
    }
    EXPECT_EQ(quiet, 0u) << "10 ms stretches with a hole in the tone";
    ASSERT_FALSE(levels.empty());
    std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
    EXPECT_NEAR(levels[levels.size() / 2], 0.9, 0.03)
        << "(L+R)/2 of what the sink plays, on every server: no +3 dB, no clipping";
}

// A muted speaker must not silence the call being recorded: the recording takes what the
// streams play, before the output's volume and mute, whether or not a process is left out.
TEST_F(PulseCapture, TheOutputsVolumeAndMuteLeaveTheRecordingAlone)
{
    constexpr int kHertz = 1300;
    Player tone(stereoToneFile(kHertz, 0.5));
    Player other(toneFile(440));
    ASSERT_TRUE(waitUntil([&] {
        return plays(tone.pid()) && plays(other.pid());
    }));
    const std::vector<AudioObjectID> excludingOther = {processObject(hardware, other.pid())};
    for (const auto& excluded : {std::vector<AudioObjectID>{}, excludingOther}) {
        for (const char* setting : {"pactl set-sink-mute speakers 1", "pactl set-sink-volume speakers 30%"}) {
            SCOPED_TRACE(std::string(setting) + (excluded.empty() ? ", excluding nobody" : ", excluding a process"));
            ASSERT_TRUE(run(setting).ok);
            const Recording recording = record(pulse, excluded, 3000ms);
            run("pactl set-sink-mute speakers 0");
            run("pactl set-sink-volume speakers 100%");
            ASSERT_EQ(recording.status, noErr);
            EXPECT_NEAR(toneAmplitude(lastSecond(recording), recording.rate, kHertz), 0.5, 0.05);
        }
    }
}

TEST_F(PulseCapture, LeavesOutTheExcludedProcessAndKeepsTheOthers)
{
    Player excluded(toneFile(440));
    Player kept(toneFile(1000));
    ASSERT_TRUE(waitUntil([&] {
        return plays(excluded.pid()) && plays(kept.pid());
    }));
    const AudioObjectID process = processObject(hardware, excluded.pid());

    const Recording recording = record(pulse, {process}, 3000ms);
    ASSERT_EQ(recording.status, noErr);
    const auto steady = lastSecond(recording);
    const double kept1000 = tonePower(steady, recording.rate, 1000);
    const double left440 = tonePower(steady, recording.rate, 440);
    EXPECT_GT(peak(steady), 0.2);
    EXPECT_GT(kept1000, 1000 * left440) << "1000 Hz " << kept1000 << ", 440 Hz " << left440;
}

TEST_F(PulseCapture, AStreamThatStartsDuringTheRecordingJoinsTheMix)
{
    Player excluded(toneFile(440));
    ASSERT_TRUE(waitUntil([&] { return plays(excluded.pid()); }));
    const AudioObjectID process = processObject(hardware, excluded.pid());
    std::unique_ptr<Player> late;
    std::thread starter([&] {
        std::this_thread::sleep_for(300ms);
        late = std::make_unique<Player>(toneFile(1000));
    });
    const Recording recording = record(pulse, {process}, 3000ms);
    starter.join();
    ASSERT_EQ(recording.status, noErr);
    const auto steady = lastSecond(recording);
    EXPECT_GT(tonePower(steady, recording.rate, 1000), 1000 * tonePower(steady, recording.rate, 440));
}

TEST_F(PulseCapture, AStreamMovedToAnotherSinkStaysInTheMix)
{
    const CommandResult loaded = run("pactl load-module module-null-sink sink_name=ostrel_moved");
    ASSERT_TRUE(loaded.ok) << loaded.output;
    Player excluded(toneFile(440));
    Player kept(toneFile(1000));
    ASSERT_TRUE(waitUntil([&] {
        return plays(excluded.pid()) && plays(kept.pid());
    }));
    const std::string keptInput =
        run("pactl list sink-inputs | awk '/^Sink Input #/ {n=substr($3,2)} /application.process.id = \"" +
            std::to_string(kept.pid()) + "\"/ {print n}' | tr -dc 0-9")
            .output;
    ASSERT_FALSE(keptInput.empty());
    std::thread mover([&] {
        std::this_thread::sleep_for(500ms);
        run("pactl move-sink-input " + keptInput + " ostrel_moved");
    });
    const Recording recording = record(pulse, {processObject(hardware, excluded.pid())}, 3500ms);
    mover.join();
    run("pactl unload-module " + loaded.output.substr(0, loaded.output.find('\n')));
    ASSERT_EQ(recording.status, noErr);
    const auto steady = lastSecond(recording);
    EXPECT_GT(peak(steady), 0.2);
    EXPECT_GT(tonePower(steady, recording.rate, 1000), 1000 * tonePower(steady, recording.rate, 440));
}

TEST_F(PulseCapture, DeliversSilenceWhenNothingPlaysAndStopsCyclesOnStop)
{
    const Recording recording = record(pulse, {}, 1000ms);
    ASSERT_EQ(recording.status, noErr);
    EXPECT_EQ(peak(recording.samples), 0.0);
    // The recording follows the clock: never more audio than time went by, and no long gap.
    const double frames = double(recording.samples.size());
    EXPECT_LE(frames, recording.seconds * recording.rate);
    EXPECT_GE(frames, 0.5 * recording.seconds * recording.rate);
    EXPECT_EQ(recording.cyclesAfterStop, 0u);

    const Recording excluding = record(pulse, {AudioObjectID{0}}, 500ms);
    EXPECT_EQ(excluding.status, kAudioHardwareBadObjectError) << "0 is not a process object";
}

// A tap leaves out a process's streams whenever they appear, so a process that plays nothing yet
// has its object too; only an id no process has gets none.
TEST_F(PulseCapture, EveryRunningProcessHasAProcessObjectWhetherOrNotItPlays)
{
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    ASSERT_FALSE(plays(getpid()));
    EXPECT_NE(processObject(hardware, getpid()), 0u) << "this process, which plays nothing";
    EXPECT_NE(processObject(hardware, getppid()), 0u) << "its parent";
    for (const pid_t none : {child, pid_t{0}, pid_t{-1}}) EXPECT_EQ(processObject(hardware, none), 0u) << none;
}

TEST_F(PulseCapture, TapAndAggregateObjectsAnswerTheirProperties)
{
    TapDescription description = TapDescription::monoGlobalTapButExcludeProcesses({});
    description.uuid = "0C9A4E1B-7F2D-4A58-B3C6-91E0D2F5A847";
    AudioObjectID tap = 0;
    ASSERT_EQ(capture.createProcessTap(description, tap), noErr);
    TapDescription other = description;
    other.uuid = "5D3B7A90-1E4C-4F26-8A1D-C7B2E9F03D65";
    AudioObjectID second = 0;
    ASSERT_EQ(capture.createProcessTap(other, second), noErr);
    const auto uid = [&](AudioObjectID object) {
        std::string value;
        std::uint32_t size = kStringSlotSize;
        EXPECT_EQ(hardware.getPropertyData(object, {kAudioTapPropertyUID, kAudioObjectPropertyScopeGlobal, 0}, 0,
                                           nullptr, size, &value),
                  noErr);
        return value;
    };
    EXPECT_EQ(uid(tap), description.uuid);
    EXPECT_EQ(uid(second), other.uuid);
    AudioStreamBasicDescription format;
    std::uint32_t size = sizeof format;
    ASSERT_EQ(hardware.getPropertyData(tap, {kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal, 0}, 0, nullptr,
                                       size, &format),
              noErr);
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(format.mSampleRate, sinkRate());
    EXPECT_EQ(format.mChannelsPerFrame, 1u);
    EXPECT_EQ(format.mFormatID, kAudioFormatLinearPCM);
    EXPECT_TRUE(format.mFormatFlags & kAudioFormatFlagIsFloat);
    EXPECT_EQ(format.mBitsPerChannel, 32u);

    AudioObjectID device = 0;
    PropertyListDictionary unknownTap = {{"taps", {PropertyListArray{{PropertyListDictionary{{"uid", {std::string("x")}}}}}}}};
    EXPECT_EQ(capture.createAggregateDevice(unknownTap, device), kAudioHardwareBadObjectError);
    EXPECT_EQ(capture.createAggregateDevice({{"name", {std::string("no taps")}}}, device),
              kAudioHardwareIllegalOperationError);
    AudioDeviceIOProcID proc = 0;
    SerialQueue queue("org.ostrel.test.capture");
    EXPECT_NE(capture.createIOProcIDWithBlock(proc, tap, queue, [](auto&&...) {}), noErr)
        << "a tap is no device to run";
    EXPECT_EQ(capture.destroyProcessTap(second), noErr);
    EXPECT_EQ(capture.destroyProcessTap(second), kAudioHardwareBadObjectError);
    EXPECT_FALSE(hardware.hasProperty(second, {kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal, 0}));
    capture.destroyProcessTap(tap);
}

// What a tap and an aggregate device answer, property by property: size, settable, listenable,
// and nothing on another scope or element.
TEST_F(PulseCapture, EveryPropertyOfATapAndAnAggregateDeviceHasItsShape)
{
    TapDescription description = TapDescription::monoGlobalTapButExcludeProcesses({});
    description.uuid = "2B7E151A-28AE-4D2A-ABF7-158809CF4F3C";
    AudioObjectID tap = 0;
    ASSERT_EQ(capture.createProcessTap(description, tap), noErr);
    PropertyListDictionary aggregate = {
        {"name", {std::string("Shapes")}},
        {"uid", {std::string("org.ostrel.test.shapes")}},
        {"taps", {PropertyListArray{{PropertyListDictionary{{"uid", {description.uuid}}}}}}},
    };
    AudioObjectID device = 0;
    ASSERT_EQ(capture.createAggregateDevice(aggregate, device), noErr);
    SerialQueue queue("org.ostrel.test.shapes");
    const auto listener = std::make_shared<const std::function<void()>>([] {});
    const struct {
        AudioObjectID object;
        std::uint32_t selector;
        std::uint32_t size;
        bool listenable;
    } rows[] = {
        {tap, kAudioTapPropertyFormat, 40, false},
        {tap, kAudioTapPropertyUID, kStringSlotSize, false},
        {device, kAudioDevicePropertyDeviceIsAlive, 4, true},
        {device, kAudioObjectPropertyName, kStringSlotSize, false},
        {device, kAudioDevicePropertyDeviceUID, kStringSlotSize, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.object) + ", selector " + std::to_string(row.selector));
        const AudioObjectPropertyAddress address{row.selector, kAudioObjectPropertyScopeGlobal, 0};
        std::uint32_t size = 0;
        EXPECT_EQ(hardware.getPropertyDataSize(row.object, address, 0, nullptr, size), noErr);
        EXPECT_EQ(size, row.size);
        bool settable = true;
        EXPECT_EQ(hardware.isPropertySettable(row.object, address, settable), noErr);
        EXPECT_FALSE(settable);
        const OSStatus added = hardware.addPropertyListenerBlock(row.object, address, queue, listener);
        EXPECT_EQ(added == noErr, row.listenable);
        if (added == noErr) hardware.removePropertyListenerBlock(row.object, address, queue, listener);
        for (const AudioObjectPropertyAddress elsewhere :
             {AudioObjectPropertyAddress{row.selector, kAudioObjectPropertyScopeOutput, 0},
              AudioObjectPropertyAddress{row.selector, kAudioObjectPropertyScopeGlobal, 1}}) {
            EXPECT_FALSE(hardware.hasProperty(row.object, elsewhere));
        }
    }
    // Each kind answers its own rows only.
    EXPECT_FALSE(hardware.hasProperty(tap, {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0}));
    EXPECT_FALSE(hardware.hasProperty(device, {kAudioTapPropertyUID, kAudioObjectPropertyScopeGlobal, 0}));
    std::uint32_t alive = 0;
    std::uint32_t size = sizeof alive;
    EXPECT_EQ(hardware.getPropertyData(device, {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0},
                                       0, nullptr, size, &alive),
              noErr);
    EXPECT_EQ(alive, 1u);
    std::string name;
    size = kStringSlotSize;
    EXPECT_EQ(hardware.getPropertyData(device, {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0}, 0,
                                       nullptr, size, &name),
              noErr);
    EXPECT_EQ(name, "Shapes");
    capture.destroyAggregateDevice(device);
    capture.destroyProcessTap(tap);
}

}  // namespace
}  // namespace ostrel::testing::pulse
