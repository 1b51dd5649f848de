/*
 * Exercises the functions that read device properties, against a simulated audio hardware whose
 * properties can be hidden, made to fail or given odd values. The table-driven tests build a fresh
 * simulator for each case, place properties on one device and compare what the reader returns. Two
 * simulator subclasses change the device list between the size query and the read, which a fixed
 * list cannot show. Throughout, something that could not be read must come back as an empty
 * optional or an empty list, apart from real values such as 0 or false.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DeviceTestMachine.hpp"
#include "devices/DeviceProperties.hpp"

namespace ostrel::testing {
namespace {

using platform::SimFaults;
using platform::SimPropertyValue;

// Reading a property that holds one of these succeeds, so the volume reader has to reject the
// value itself and not rely on the status.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// One property element to set up: 0 is the main element, higher numbers are single channels.
// Without faults it reads normally.
struct Element {
    std::uint32_t element;
    SimPropertyValue value;
    SimFaults faults{};
};

// Adds a device with one output stream and sets the elements under the given selector, all on the
// output scope. Elements a case does not list are left unset, so a reader must cope with their
// absence.
AudioObjectID deviceWith(SimAudioHardware& hardware, std::uint32_t selector, const std::vector<Element>& elements)
{
    AudioObjectID id = hardware.addDevice({.name = "Output", .uid = "out", .outputStreams = 1});
    for (const Element& element : elements) {
        const AudioObjectPropertyAddress at{selector, outp, element.element};
        hardware.setProperty(id, at, element.value);
        hardware.setFaults(id, at, element.faults);
    }
    return id;
}

// An empty expected value means that no volume could be read, which is not the same as a volume of
// 0.
struct VolumeCase {
    const char* name;
    std::vector<Element> elements;
    std::optional<float> expected;
};

TEST(DeviceProperties, VolumeIsTheMainElementElseTheMeanOfReadableChannels)
{
    const std::vector<VolumeCase> cases{
        {"main only", {{0, 0.3f}}, 0.3f},
        {"main wins over channels", {{0, 0.3f}, {1, 0.9f}, {2, 0.9f}}, 0.3f},
        {"NaN main falls back", {{0, nan}, {1, 0.25f}, {2, 0.75f}}, 0.5f},
        {"infinite main falls back", {{0, inf}, {1, 0.4f}}, 0.4f},
        {"two channels", {{1, 0.25f}, {2, 0.75f}}, 0.5f},
        {"channel 2 unreadable", {{1, 0.2f}, {2, 0.9f, {.readFails = true}}}, 0.2f},
        {"channel 1 not finite", {{1, -inf}, {2, 0.6f}}, 0.6f},
        {"main hidden", {{0, 0.3f, {.hidden = true}}, {2, 0.8f}}, 0.8f},
        {"third channel never read", {{3, 0.5f}}, std::nullopt},
        {"nothing readable", {{0, nan}, {1, 0.5f, {.hidden = true}}}, std::nullopt},
    };
    for (const VolumeCase& c : cases) {
        SimAudioHardware hardware;
        AudioObjectID id = deviceWith(hardware, platform::kAudioDevicePropertyVolumeScalar, c.elements);
        EXPECT_EQ(AudioDevices::volume(hardware, id, DeviceFlow::render), c.expected) << c.name;
        // The elements exist on the output scope alone, so asking for the capture side must not
        // pick up the render volume.
        EXPECT_EQ(AudioDevices::volume(hardware, id, DeviceFlow::capture), std::nullopt) << c.name;
    }
}

struct MuteCase {
    const char* name;
    std::vector<Element> elements;
    std::optional<bool> expected;
};

// With no readable main element, the device counts as muted when no readable channel is unmuted.
// An unreadable channel has no say: 1 beside an unreadable 0 gives true, while 1 beside a readable
// 0 gives false. With nothing readable the answer is empty, not a true drawn from zero channels.
TEST(DeviceProperties, MutedIsTheMainElementElseAllReadableChannels)
{
    const std::vector<MuteCase> cases{
        {"main muted", {{0, 1u}, {1, 0u}}, true},
        {"main any non-zero", {{0, 7u}}, true},
        {"main unmuted", {{0, 0u}, {1, 1u}, {2, 1u}}, false},
        {"channel 1 muted, 2 not", {{1, 1u}, {2, 0u}}, false},
        {"channel 1 muted, 2 unreadable", {{1, 1u}, {2, 0u, {.readFails = true}}}, true},
        {"both channels muted", {{1, 1u}, {2, 1u}}, true},
        {"main unreadable", {{0, 0u, {.readFails = true}}, {2, 1u}}, true},
        {"nothing readable", {{1, 1u, {.hidden = true}}}, std::nullopt},
    };
    for (const MuteCase& c : cases) {
        SimAudioHardware hardware;
        AudioObjectID id = deviceWith(hardware, platform::kAudioDevicePropertyMute, c.elements);
        EXPECT_EQ(AudioDevices::muted(hardware, id, DeviceFlow::render), c.expected) << c.name;
    }
}

// Unlike the volume and mute readers, a readable main element does not settle the matter: a
// read-only main with a settable channel 1 still gives true. A settable query that fails counts as
// not settable.
TEST(DeviceProperties, CanSetVolumeOnTheMainElementOrEitherChannel)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, bool>> settable;  // element, settable
        // Applied to each element the case lists.
        SimFaults faults;
        bool expected;
    };
    const std::vector<Case> cases{
        {"main settable", {{0, true}}, {}, true},
        {"main read-only", {{0, false}}, {}, false},
        {"channel 2 only", {{2, true}}, {}, true},
        {"main read-only, channel 1 settable", {{0, false}, {1, true}}, {}, true},
        {"settable query fails", {{0, true}}, {.settableFails = true}, false},
        {"hidden", {{0, true}}, {.hidden = true}, false},
    };
    for (const Case& c : cases) {
        SimAudioHardware hardware;
        AudioObjectID id = hardware.addDevice({.name = "Output", .outputStreams = 1});
        for (auto [element, settable] : c.settable) {
            hardware.setProperty(id, volumeAt(outp, element), 0.5f);
            hardware.setSettable(id, volumeAt(outp, element), settable);
            hardware.setFaults(id, volumeAt(outp, element), c.faults);
        }
        EXPECT_EQ(AudioDevices::canSetVolume(hardware, id, DeviceFlow::render), c.expected) << c.name;
    }
}

// Render comes before capture in the result. A hidden stream list still counts as long as its size
// can be read, whereas a failing size query drops that side and leaves the other.
TEST(DeviceProperties, FlowsFollowTheStreamSizeWithoutAskingWhetherTheListExists)
{
    struct Case {
        const char* name;
        std::uint32_t output;
        std::uint32_t input;
        SimFaults outputFaults;
        std::vector<DeviceFlow> expected;
    };
    const std::vector<Case> cases{
        {"both", 2, 1, {}, {DeviceFlow::render, DeviceFlow::capture}},
        {"input only", 0, 1, {}, {DeviceFlow::capture}},
        {"no streams", 0, 0, {}, {}},
        {"output list hidden", 1, 0, {.hidden = true}, {DeviceFlow::render}},
        {"output size fails", 1, 1, {.sizeFails = true}, {DeviceFlow::capture}},
    };
    for (const Case& c : cases) {
        SimAudioHardware hardware;
        AudioObjectID id = hardware.addDevice({.name = "Device", .outputStreams = c.output, .inputStreams = c.input});
        hardware.setFaults(id, {platform::kAudioDevicePropertyStreams, outp, 0}, c.outputFaults);
        EXPECT_EQ(AudioDevices::flows(hardware, id), c.expected) << c.name;
    }
    SimAudioHardware hardware;
    // No object has this id, so both size queries have nothing to answer for.
    EXPECT_TRUE(AudioDevices::flows(hardware, 4242).empty());
}

TEST(DeviceProperties, DeviceListKeepsTheSystemOrderAndIsEmptyOnFailure)
{
    SimAudioHardware hardware;
    EXPECT_TRUE(AudioDevices::allDeviceIDs(hardware).empty());
    hardware.addDevice({.id = 40});
    hardware.addDevice({.id = 7});
    hardware.addDevice({.id = 300});
    const auto list = systemAt(platform::kAudioHardwarePropertyDevices);
    EXPECT_EQ(AudioDevices::allDeviceIDs(hardware), (std::vector<AudioObjectID>{40, 7, 300}));
    // Replaces the list the simulator built from its devices. The repeated 7 must survive, as the
    // reader neither sorts nor removes duplicates.
    hardware.setProperty(platform::kAudioObjectSystemObject, list, std::vector<AudioObjectID>{7, 7, 40});
    EXPECT_EQ(AudioDevices::allDeviceIDs(hardware), (std::vector<AudioObjectID>{7, 7, 40}));
    // A failure in either step, size query or read, gives an empty list.
    hardware.setFaults(platform::kAudioObjectSystemObject, list, {.sizeFails = true});
    EXPECT_TRUE(AudioDevices::allDeviceIDs(hardware).empty());
    hardware.setFaults(platform::kAudioObjectSystemObject, list, {.readFails = true});
    EXPECT_TRUE(AudioDevices::allDeviceIDs(hardware).empty());
}

// A list that shrinks between the size query and the read: only the returned ids count.
class ShrinkingDeviceList final : public SimAudioHardware {
public:
    platform::OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           std::uint32_t qualifierSize, const void* qualifier,
                                           std::uint32_t& outSize) override
    {
        platform::OSStatus status =
            SimAudioHardware::getPropertyDataSize(object, address, qualifierSize, qualifier, outSize);
        // Claims room for two more 4-byte ids than the list holds, so the read that follows
        // returns fewer bytes than announced.
        if (address.mSelector == platform::kAudioHardwarePropertyDevices) outSize += 8;
        return status;
    }
};

TEST(DeviceProperties, DeviceListCountsTheIdsTheReadReturned)
{
    ShrinkingDeviceList hardware;
    hardware.addDevice({.id = 5});
    // With one device the size query announces 12 bytes and the read fills 4. A reader that
    // trusted the first number would return two extra entries after the 5.
    EXPECT_EQ(AudioDevices::allDeviceIDs(hardware), (std::vector<AudioObjectID>{5}));
}

// Devices that arrive right after each of the first size queries of the device list, as when a
// server adds a placeholder the moment the last device goes.
class GrowingDeviceList final : public SimAudioHardware {
public:
    explicit GrowingDeviceList(int arrivals) : arrivals_(arrivals) {}

    platform::OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           std::uint32_t qualifierSize, const void* qualifier,
                                           std::uint32_t& outSize) override
    {
        platform::OSStatus status =
            SimAudioHardware::getPropertyDataSize(object, address, qualifierSize, qualifier, outSize);
        // The device is added after the base class has filled outSize, so the size handed back is
        // already one id short. Other selectors pass through and use up no arrival.
        if (address.mSelector == platform::kAudioHardwarePropertyDevices && arrivals_ > 0) {
            --arrivals_;
            addDevice({.id = AudioObjectID(100 + arrivals_)});
        }
        return status;
    }

private:
    // How many more size queries of the device list will add a device; at 0 the list stays still
    // and a read can be whole.
    int arrivals_;
};

TEST(DeviceProperties, DeviceListThatGrowsBeforeTheReadIsReadAgainUntilWhole)
{
    // Each size query lets in one device, so with 5 arrivals the full seven ids take at least five
    // queries. A reader that gave up after a few tries would come back short.
    for (int arrivals : {1, 2, 5}) {
        GrowingDeviceList hardware(arrivals);
        hardware.addDevice({.id = 5});
        hardware.addDevice({.id = 7});
        const std::vector<AudioObjectID> read = AudioDevices::allDeviceIDs(hardware);
        // Taken after the read, straight from the simulator, so it includes the devices that
        // arrived meanwhile.
        const auto whole = std::get<std::vector<AudioObjectID>>(
            *hardware.property(platform::kAudioObjectSystemObject, systemAt(platform::kAudioHardwarePropertyDevices)));
        EXPECT_EQ(read, whole) << arrivals << " arrivals";
        EXPECT_EQ(read.size(), 2u + std::size_t(arrivals)) << arrivals << " arrivals";
    }
}

// The lookup matches the UID and not the name, and a failed translation gives no device.
TEST(DeviceProperties, UIDTranslation)
{
    SimAudioHardware hardware;
    AudioObjectID speakers = hardware.addDevice({.name = "Speakers", .uid = "speakers-uid", .outputStreams = 1});
    EXPECT_EQ(AudioDevices::device(hardware, "speakers-uid"), speakers);
    EXPECT_EQ(AudioDevices::device(hardware, "Speakers"), std::nullopt);
    EXPECT_EQ(AudioDevices::device(hardware, ""), std::nullopt);
    hardware.setFaults(platform::kAudioObjectSystemObject,
                       systemAt(platform::kAudioHardwarePropertyTranslateUIDToDevice), {.readFails = true});
    EXPECT_EQ(AudioDevices::device(hardware, "speakers-uid"), std::nullopt);
}

// Here a hidden property gives no value even though the simulator still holds one, in contrast to
// the stream lists in the flows test.
TEST(DeviceProperties, ReadersAskWhetherThePropertyExistsFirst)
{
    SimAudioHardware hardware;
    AudioObjectID id = hardware.addDevice({.name = "Named", .uid = "", .outputStreams = 1, .alive = 0});
    // systemAt only fills in the global scope and the main element, so the address serves for a
    // device object as well.
    const auto name = systemAt(platform::kAudioObjectPropertyName);
    const auto uid = systemAt(platform::kAudioDevicePropertyDeviceUID);
    const auto alive = systemAt(platform::kAudioDevicePropertyDeviceIsAlive);
    EXPECT_EQ(AudioDevices::readString(hardware, id, name), "Named");
    EXPECT_EQ(AudioDevices::readString(hardware, id, uid), "");
    // The 0 of a device that is not alive is a real answer and must stay distinct from the empty
    // result of a failed read below.
    EXPECT_EQ(AudioDevices::readUInt32(hardware, id, alive), 0u);
    hardware.setFaults(id, name, {.hidden = true});
    hardware.setFaults(id, alive, {.readFails = true});
    EXPECT_EQ(AudioDevices::readString(hardware, id, name), std::nullopt);
    EXPECT_EQ(AudioDevices::readUInt32(hardware, id, alive), std::nullopt);
    // This device was given no volume, so the property is absent without any fault being set.
    EXPECT_EQ(AudioDevices::readFloat32(hardware, id, volumeAt(outp)), std::nullopt);
    EXPECT_EQ(AudioDevices::readString(hardware, 999, name), std::nullopt);
}

}  // namespace
}  // namespace ostrel::testing
