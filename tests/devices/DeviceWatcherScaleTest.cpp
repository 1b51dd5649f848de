#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "DeviceTestMachine.hpp"
#include "devices/DeviceWatcher.hpp"
#include "support/JobRunner.hpp"

// The watch over a large machine, with property changes arriving in bursts faster than the
// watcher handles them: one "changed" line per real change, none for a value written again.

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using platform::kAudioObjectSystemObject;

constexpr std::size_t deviceCount = 200;
constexpr std::size_t burstSize = 50;
constexpr std::size_t burstCount = 200;

// Volumes the devices move between, with the text an entry prints for each.
struct Level {
    float value;
    const char* text;
};
constexpr Level levels[] = {{0.0f, "0"},   {0.1f, "0.1"},   {0.25f, "0.25"}, {0.333f, "0.333"},
                            {0.5f, "0.5"}, {0.75f, "0.75"}, {0.9f, "0.9"},   {1.0f, "1"}};
constexpr std::size_t levelCount = std::size(levels);

struct SideState {
    std::size_t level = 0;
    bool muted = false;
    bool operator==(const SideState&) const = default;
};

// One device side the test drives, with the entry fields that never change during a run.
struct Side {
    AudioObjectID device = 0;
    std::uint32_t scope = outp;
    bool isDefault = false;
    bool isDefaultCommunications = false;
    SideState start;
};

struct Write {
    std::size_t side = 0;
    bool toMute = false;  // the mute, else the volume
    SideState after;
    bool real = false;  // the value differs from the one it replaces
};
using Burst = std::vector<Write>;

// Devices 100 to 299: every fourth one has both sides, the next one only capture, the rest only
// render; all on the main element with settable controls. 100 is the default output and plays
// alerts, 101 is the default input. The marker device 400 is driven apart from the bursts, to cut
// the output into bursts and to end it with a line printed nowhere else.
class Fleet {
public:
    static constexpr AudioObjectID marker = 400;

    Fleet()
    {
        for (std::size_t i = 0; i < deviceCount; ++i) {
            const AudioObjectID id = AudioObjectID(100 + i);
            const SideState start{i % levelCount, i % 3 == 0};
            if (i % 4 != 1) sides_.push_back({id, outp, id == 100, id == 100, start});
            if (i % 4 <= 1) sides_.push_back({id, inpt, id == 101, false, start});
        }
    }

    const std::vector<Side>& sides() const { return sides_; }

    // The watcher listens to the system object (4) and to the volume and mute of every side.
    std::size_t listeners() const { return 4 + 2 * (sides_.size() + 1); }

    void furnish(SimAudioHardware& hardware) const
    {
        std::map<AudioObjectID, platform::SimDevice> devices;
        for (const Side& side : sides_) {
            platform::SimDevice& device = devices[side.device];
            device.id = side.device;
            device.name = "Device " + std::to_string(side.device);
            device.uid = "dev-" + std::to_string(side.device);
            (side.scope == outp ? device.outputStreams : device.inputStreams) = 1;
            device.properties.push_back(control(volumeAt(side.scope), levels[side.start.level].value));
            device.properties.push_back(control(muteAt(side.scope), std::uint32_t(side.start.muted)));
        }
        for (const auto& [id, device] : devices) hardware.addDevice(device);
        hardware.addDevice({.id = marker,
                            .name = "Marker",
                            .uid = "marker",
                            .outputStreams = 1,
                            .properties = {control(volumeAt(outp), levels[0].value), control(muteAt(outp), 0u)}});
        hardware.setProperty(kAudioObjectSystemObject,
                             systemAt(platform::kAudioHardwarePropertyDefaultOutputDevice), 100u);
        hardware.setProperty(kAudioObjectSystemObject,
                             systemAt(platform::kAudioHardwarePropertyDefaultSystemOutputDevice), 100u);
        hardware.setProperty(kAudioObjectSystemObject, systemAt(platform::kAudioHardwarePropertyDefaultInputDevice),
                             101u);
    }

    void apply(SimAudioHardware& hardware, const Write& write) const
    {
        const Side& side = sides_[write.side];
        if (write.toMute) hardware.setProperty(side.device, muteAt(side.scope), std::uint32_t(write.after.muted));
        else hardware.setProperty(side.device, volumeAt(side.scope), levels[write.after.level].value);
    }

    // The "changed" line of a side in a state.
    std::string line(const Side& side, SideState state) const
    {
        const std::string id = std::to_string(side.device);
        return R"({"kind":"changed","device":{"id":")" + id + R"(","uid":"dev-)" + id + R"(","flow":")" +
               (side.scope == outp ? "render" : "capture") + R"(","name":"Device )" + id +
               R"(","default":)" + flag(side.isDefault) + R"(,"defaultCommunications":)" +
               flag(side.isDefaultCommunications) + R"(,"state":"active","volume":)" + levels[state.level].text +
               R"(,"volumeSettable":true,"muted":)" + flag(state.muted) + "}}";
    }

    static std::string markerLine(SideState state)
    {
        return R"({"kind":"changed","device":{"id":"400","uid":"marker","flow":"render","name":"Marker",)"
               R"("default":false,"defaultCommunications":false,"state":"active","volume":)" +
               std::string(levels[state.level].text) + R"(,"volumeSettable":true,"muted":)" + flag(state.muted) +
               "}}";
    }

    // Bursts of writes decided up front from a fixed seed: each write picks a side among the
    // candidates, its volume or its mute, and about half the time writes the value it already holds.
    // With onePerSide no side is written twice in a burst.
    std::vector<Burst> bursts(std::uint32_t seed, std::size_t candidates, bool onePerSide) const
    {
        std::mt19937 random(seed);
        std::vector<SideState> state(sides_.size());
        std::transform(sides_.begin(), sides_.end(), state.begin(), [](const Side& side) { return side.start; });
        std::vector<std::size_t> order(sides_.size());
        std::iota(order.begin(), order.end(), 0);
        std::vector<Burst> result(burstCount);
        for (Burst& burst : result) {
            std::shuffle(order.begin(), order.end(), random);
            for (std::size_t i = 0; i < burstSize; ++i) {
                const std::size_t side = onePerSide ? order[i] : order[random() % candidates];
                Write write{.side = side, .toMute = random() % 2 == 0, .after = state[side]};
                if (random() % 2 == 0) {
                    if (write.toMute) write.after.muted = !write.after.muted;
                    else write.after.level = (write.after.level + 1 + random() % (levelCount - 1)) % levelCount;
                }
                write.real = write.after != state[side];
                state[side] = write.after;
                burst.push_back(write);
            }
        }
        return result;
    }

private:
    static std::string flag(bool value) { return value ? "true" : "false"; }

    std::vector<Side> sides_;
};

// The marker's state after the given number of bursts: its mute flips after each one, and its
// volume goes to the top once all are out, which no other marker line shows.
SideState markerAfter(std::size_t bursts, bool last)
{
    return {last ? levelCount - 1 : 0, bursts % 2 == 1};
}

// Runs the watch while the bursts are written, each without a pause between its writes. After
// every burst the notifications are let through and the marker's mute flips; the marker's last
// line ends the run.
JobOutcome watchBursts(const Fleet& fleet, const std::vector<Burst>& bursts)
{
    SimAudioHardware hardware;
    fleet.furnish(hardware);
    const std::string lastLine = Fleet::markerLine(markerAfter(bursts.size(), true));
    JobOptions options;
    options.closeInput = false;
    options.timeout = 60s;
    options.alongside = [&] {
        if (!hardware.waitForListeners(fleet.listeners(), 30s)) return;
        for (std::size_t b = 0; b < bursts.size(); ++b) {
            for (const Write& write : bursts[b]) fleet.apply(hardware, write);
            hardware.waitForDeliveries();
            hardware.setProperty(Fleet::marker, muteAt(outp), std::uint32_t(markerAfter(b + 1, false).muted));
            hardware.waitForDeliveries();
        }
        hardware.setProperty(Fleet::marker, volumeAt(outp), levels[levelCount - 1].value);
    };
    options.parent = [&](RunningJob& job) {
        if (job.waitForOutput(lastLine + "\n")) kill(job.pid(), SIGTERM);
    };
    return runJob([&] { AudioDevices::watch(hardware); }, options);
}

std::size_t realWrites(const std::vector<Burst>& bursts)
{
    std::size_t count = 0;
    for (const Burst& burst : bursts) {
        count += std::count_if(burst.begin(), burst.end(), [](const Write& write) { return write.real; });
    }
    return count;
}

TEST(DeviceWatcherScale, EveryRealChangeOfTwoHundredDevicesPrintsOneLineAndRepeatsNone)
{
    const Fleet fleet;
    const std::vector<Burst> bursts = fleet.bursts(20240611, fleet.sides().size(), true);
    // The seed gives a real mix; a sequence of only repeats or only changes would prove little.
    const std::size_t real = realWrites(bursts);
    ASSERT_GT(real, burstCount * burstSize / 3);
    ASSERT_LT(real, burstCount * burstSize * 2 / 3);

    // One side is written at most once per burst, so each notification reads the state its own
    // write left: one line per real write, in the order of the writes.
    std::vector<std::string> expected;
    for (std::size_t b = 0; b < bursts.size(); ++b) {
        for (const Write& write : bursts[b]) {
            if (write.real) expected.push_back(fleet.line(fleet.sides()[write.side], write.after));
        }
        expected.push_back(Fleet::markerLine(markerAfter(b + 1, false)));
    }
    expected.push_back(Fleet::markerLine(markerAfter(bursts.size(), true)));

    JobOutcome outcome = watchBursts(fleet, bursts);
    const std::vector<std::string> lines = outcome.lines();
    EXPECT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < std::min(lines.size(), expected.size()); ++i) {
        ASSERT_EQ(lines[i], expected[i]) << "line " << i;
    }
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.standardError, "");
}

TEST(DeviceWatcherScale, SeveralChangesToASideInOneBurstPrintDistinctStatesEndingInItsLast)
{
    const Fleet fleet;
    // Each burst writes eight sides about six times each: notifications pile up behind writes that
    // already changed the side again, so a side may print fewer lines than it had changes.
    const std::vector<Burst> bursts = fleet.bursts(20240612, 8, false);
    std::map<std::string, std::pair<std::size_t, SideState>> known;
    for (std::size_t side = 0; side < fleet.sides().size(); ++side) {
        for (std::size_t level = 0; level < levelCount; ++level) {
            for (bool muted : {false, true}) {
                known[fleet.line(fleet.sides()[side], {level, muted})] = {side, {level, muted}};
            }
        }
    }

    JobOutcome outcome = watchBursts(fleet, bursts);
    const std::vector<std::string> lines = outcome.lines();
    std::vector<SideState> printed(fleet.sides().size());
    std::transform(fleet.sides().begin(), fleet.sides().end(), printed.begin(),
                   [](const Side& side) { return side.start; });
    std::size_t next = 0;
    std::size_t coalescible = 0;
    for (std::size_t b = 0; b < bursts.size(); ++b) {
        std::map<std::size_t, std::size_t> realWritesOf;
        std::map<std::size_t, SideState> endOf;
        for (const Write& write : bursts[b]) {
            realWritesOf[write.side] += write.real;
            endOf[write.side] = write.after;
        }
        coalescible +=
            std::count_if(realWritesOf.begin(), realWritesOf.end(), [](const auto& entry) { return entry.second > 1; });

        const std::string marker = Fleet::markerLine(markerAfter(b + 1, false));
        std::map<std::size_t, std::size_t> linesOf;
        for (; next < lines.size() && lines[next] != marker; ++next) {
            const auto found = known.find(lines[next]);
            ASSERT_NE(found, known.end()) << "burst " << b << " printed an unknown line: " << lines[next];
            const auto& [side, state] = found->second;
            ASSERT_FALSE(state == printed[side]) << "burst " << b << " printed the same state again: " << lines[next];
            printed[side] = state;
            ++linesOf[side];
        }
        ASSERT_LT(next++, lines.size()) << "no marker line after burst " << b;
        // A side written only with values it held prints nothing; no side prints more than it changed.
        for (const auto& [side, count] : linesOf) {
            ASSERT_LE(count, realWritesOf[side]) << "burst " << b << ", device " << fleet.sides()[side].device;
        }
        // Once the notifications are through, the last line of every side shows where the burst left it.
        for (const auto& [side, state] : endOf) {
            ASSERT_TRUE(printed[side] == state) << "burst " << b << ", device " << fleet.sides()[side].device
                                                << " ends at " << fleet.line(fleet.sides()[side], state);
        }
    }
    ASSERT_GT(coalescible, burstCount);
    EXPECT_EQ(lines.size(), next + 1);
    EXPECT_EQ(lines.back(), Fleet::markerLine(markerAfter(bursts.size(), true)));
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.standardError, "");
}

}  // namespace
}  // namespace ostrel::testing
