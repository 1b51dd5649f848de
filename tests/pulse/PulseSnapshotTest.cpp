/*
 * Checks how a snapshot of a Pulse server's cards, sinks and sources is turned into devices, and
 * how two snapshots are compared. machine() builds one fixed set of hardware that the tests share
 * by value, so each is free to alter its own copy. After an alteration buildDevices() has to run
 * again, since the devices are derived from the lists. The expected values in the tests depend on
 * the indexes and list order in machine(), so a change there reaches nearly all of them.
 */
#include <gtest/gtest.h>

#include "platform/AudioHardware.hpp"
#include "platform/linux/pulse/PulseObjectIds.hpp"
#include "platform/linux/pulse/PulseSnapshot.hpp"

#include <algorithm>

namespace ostrel::platform::pulse {
namespace {

// Without a card argument the side belongs to no card and should become a device of its own. Both
// channels start at PA_VOLUME_NORM, which is full volume, so a test can change one channel alone.
PulseSide side(std::uint32_t index, const std::string& name, std::uint32_t card = PA_INVALID_INDEX)
{
    PulseSide result;
    result.index = index;
    result.name = name;
    result.description = name + " description";
    result.card = card;
    result.rate = 48000;
    pa_cvolume_set(&result.volume, 2, PA_VOLUME_NORM);
    pa_channel_map_init_stereo(&result.channelMap);
    return result;
}

PulseSnapshot machine()
{
    PulseSnapshot snapshot;
    // Card 9 has an empty description on purpose: its device must then take its name from its
    // source, "headset-mic description".
    snapshot.cards = {{4, "alsa_card.pci", "Built-in Audio"}, {9, "bluez_card.headset", ""}};
    // Card 4 has two sinks (only the first joins the card device); card 9 a source only.
    snapshot.sinks = {side(7, "hdmi", 4), side(3, "analog", 4), side(12, "speakers")};
    snapshot.sources = {side(5, "analog-input", 4), side(8, "headset-mic", 9), side(2, "mic")};
    snapshot.defaultSinkName = "speakers";
    snapshot.defaultSourceName = "analog-input";
    // Comes last because it works from the lists filled above.
    snapshot.buildDevices();
    return snapshot;
}

TEST(PulseSnapshot, GroupsCardsAndKeepsIdsFromServerIndexes)
{
    const PulseSnapshot snapshot = machine();
    struct Expected {
        AudioObjectID id;
        std::string uid;
        std::string name;
        const char* sink;
        const char* source;
    };
    // Devices come as cards first, then leftover sinks, then leftover sources. On card 4 the sink
    // with the lowest index joins the card: "analog" has 3 and "hdmi" has 7, so "hdmi" stands
    // alone although it is listed first.
    const std::vector<Expected> expected = {
        {*objectID(ObjectKind::card, 4), "alsa_card.pci", "Built-in Audio", "analog", "analog-input"},
        {*objectID(ObjectKind::card, 9), "bluez_card.headset", "headset-mic description", nullptr, "headset-mic"},
        {*objectID(ObjectKind::sink, 7), "hdmi", "hdmi description", "hdmi", nullptr},
        {*objectID(ObjectKind::sink, 12), "speakers", "speakers description", "speakers", nullptr},
        {*objectID(ObjectKind::source, 2), "mic", "mic description", nullptr, "mic"},
    };
    // A fatal check, since the loop below indexes both lists by the same number.
    ASSERT_EQ(snapshot.devices.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].uid);
        const PulseDevice& device = snapshot.devices[i];
        EXPECT_EQ(device.id, expected[i].id);
        EXPECT_EQ(device.uid, expected[i].uid);
        EXPECT_EQ(device.name, expected[i].name);
        const PulseSide* sink = snapshot.sinkOf(device);
        const PulseSide* source = snapshot.sourceOf(device);
        // An absent side and an expected null both become an empty string, so one comparison
        // covers presence and name.
        EXPECT_EQ(sink ? sink->name : "", expected[i].sink ? expected[i].sink : "");
        EXPECT_EQ(source ? source->name : "", expected[i].source ? expected[i].source : "");
    }
    EXPECT_EQ(snapshot.defaultOutputDevice(), *objectID(ObjectKind::sink, 12));
    // The default source "analog-input" sits on card 4, so the default input is the card's device
    // and not a source device.
    EXPECT_EQ(snapshot.defaultInputDevice(), *objectID(ObjectKind::card, 4));
}

// If the listing order decided, machine() would give card 4 the sink "hdmi" and the reversed lists
// would give it "analog", and the IDs would differ.
TEST(PulseSnapshot, IdsDoNotDependOnListingOrder)
{
    PulseSnapshot reordered = machine();
    std::reverse(reordered.sinks.begin(), reordered.sinks.end());
    std::reverse(reordered.sources.begin(), reordered.sources.end());
    std::reverse(reordered.cards.begin(), reordered.cards.end());
    reordered.buildDevices();
    const PulseSnapshot original = machine();
    ASSERT_EQ(reordered.devices.size(), original.devices.size());
    for (std::size_t i = 0; i < original.devices.size(); ++i) {
        EXPECT_EQ(reordered.devices[i].id, original.devices[i].id);
        EXPECT_EQ(reordered.devices[i].uid, original.devices[i].uid);
    }
}

TEST(PulseSnapshot, IndexesOfDifferentKindsNeverShareAnId)
{
    EXPECT_NE(objectID(ObjectKind::card, 3), objectID(ObjectKind::sink, 3));
    EXPECT_NE(objectID(ObjectKind::sink, 3), objectID(ObjectKind::source, 3));
    EXPECT_NE(*objectID(ObjectKind::card, 0), kAudioObjectSystemObject);
    // The first index too large for the ID's index part must give no ID, instead of spilling into
    // the bits that tell the kinds apart.
    EXPECT_EQ(objectID(ObjectKind::sink, kIndexMask + 1), std::nullopt);
    EXPECT_EQ(kindOf(*objectID(ObjectKind::source, 77)), ObjectKind::source);
    EXPECT_EQ(indexOf(*objectID(ObjectKind::source, 77)), 77u);
    EXPECT_EQ(kindOf(kAudioObjectSystemObject), std::nullopt);
}

TEST(PulseSnapshot, ChangesNameExactlyWhatReadsDifferently)
{
    const AudioObjectID speakers = *objectID(ObjectKind::sink, 12);
    const AudioObjectID builtIn = *objectID(ObjectKind::card, 4);
    const AudioObjectID system = kAudioObjectSystemObject;
    const auto glob = kAudioObjectPropertyScopeGlobal;
    const auto outp = kAudioObjectPropertyScopeOutput;
    const auto inpt = kAudioObjectPropertyScopeInput;
    struct Case {
        const char* name;
        std::function<void(PulseSnapshot&)> change;
        std::vector<PropertyChange> expected;
    };
    // Positions refer to machine(): sinks[2] is "speakers" and sources[0] is "analog-input" on
    // card 4. Removing the last source drops the "mic" device, so the device list changes.
    // Removing the first leaves card 4 alive through its sink, so the device list stays the same,
    // but the default input and the card's input streams, volume and mute now read differently.
    const std::vector<Case> cases = {
        {"nothing", [](PulseSnapshot&) {}, {}},
        {"sink volume",
         [](PulseSnapshot& s) { s.sinks[2].volume.values[1] = PA_VOLUME_NORM / 2; },
         {{speakers, kAudioDevicePropertyVolumeScalar, outp}}},
        {"source mute",
         [](PulseSnapshot& s) { s.sources[0].mute = true; },
         {{builtIn, kAudioDevicePropertyMute, inpt}}},
        {"default sink",
         [](PulseSnapshot& s) { s.defaultSinkName = "analog"; },
         {{system, kAudioHardwarePropertyDefaultOutputDevice, glob},
          {system, kAudioHardwarePropertyDefaultSystemOutputDevice, glob}}},
        {"default source",
         [](PulseSnapshot& s) { s.defaultSourceName = "mic"; },
         {{system, kAudioHardwarePropertyDefaultInputDevice, glob}}},
        {"device removed",
         [](PulseSnapshot& s) { s.sources.pop_back(); },
         {{system, kAudioHardwarePropertyDevices, glob}}},
        {"card loses its source",
         [](PulseSnapshot& s) { s.sources.erase(s.sources.begin()); },
         {{system, kAudioHardwarePropertyDefaultInputDevice, glob},
          {builtIn, kAudioDevicePropertyStreams, inpt},
          {builtIn, kAudioDevicePropertyVolumeScalar, inpt},
          {builtIn, kAudioDevicePropertyMute, inpt}}},
        {"renamed",
         [](PulseSnapshot& s) { s.sinks[2].description = "Desk speakers"; },
         {{speakers, kAudioObjectPropertyName, glob}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const PulseSnapshot before = machine();
        PulseSnapshot after = machine();
        testCase.change(after);
        after.buildDevices();
        // Compares whole lists in order, so a missing, additional or reordered change fails the
        // case.
        EXPECT_EQ(changesBetween(before, after), testCase.expected);
    }
}

}  // namespace
}  // namespace ostrel::platform::pulse
