/*
 * Checks the simulated audio hardware itself, because the other device tests rely on its
 * behaviour. The tests register listeners, change or remove things and then look at the calls
 * made, the listeners left and the values stored. Notifications arrive on a queue, so a test that
 * counts them must first wait for the deliveries. Reads and writes follow the Core Audio calling
 * style, with a status as result and sizes in bytes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "DeviceTestMachine.hpp"
#include "runtime/SerialQueue.hpp"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using platform::AudioObjectPropertyListenerBlock;
using platform::noErr;

// Of the five changes the wildcard listener hears three: element 0 once and element 2 twice. The
// listener on channel 2 hears two. The input scope and the mute selector match neither.
TEST(SimAudioHardware, ListenersHearTheirElementOrTheWildcardOnTheirQueue)
{
    SimAudioHardware hardware;
    AudioObjectID id = hardware.addDevice({.name = "Out", .outputStreams = 1});
    SerialQueue queue("sim.test");
    // Atomic because the listeners run on the queue while the test body belongs to another thread.
    std::atomic<int> wildcardCalls = 0;
    std::atomic<int> channelCalls = 0;
    std::atomic<bool> offQueue = false;
    auto wildcard = std::make_shared<const std::function<void()>>([&] {
        // Once set the flag stays set, so a single call outside the queue is enough to fail the
        // test.
        offQueue = offQueue || !queue.isCurrent();
        ++wildcardCalls;
    });
    auto channel = std::make_shared<const std::function<void()>>([&] { ++channelCalls; });
    ASSERT_EQ(hardware.addPropertyListenerBlock(id, volumeAt(outp, platform::kAudioObjectPropertyElementWildcard),
                                                queue, wildcard),
              noErr);
    ASSERT_EQ(hardware.addPropertyListenerBlock(id, volumeAt(outp, 2), queue, channel), noErr);

    hardware.setProperty(id, volumeAt(outp, 0), 0.5f);
    hardware.setProperty(id, volumeAt(outp, 2), 0.5f);
    hardware.setProperty(id, volumeAt(outp, 2), 0.5f);  // the same value still notifies
    hardware.setProperty(id, volumeAt(inpt, 0), 0.5f);  // another scope
    hardware.setProperty(id, muteAt(outp, 0), 1u);      // another selector
    // The counters are final only after the pending notifications have run.
    hardware.waitForDeliveries();
    EXPECT_EQ(wildcardCalls, 3);
    EXPECT_EQ(channelCalls, 2);
    EXPECT_FALSE(offQueue);
}

// A registration is identified by its handle and its queue together. The lookalike has the same
// body but is another object, so it does not match, and neither does the right handle with the
// wrong queue. Both failed attempts leave the listener in place, hence the count of 1.
TEST(SimAudioHardware, RemovalMatchesTheRegisteredHandleOnly)
{
    SimAudioHardware hardware;
    SerialQueue queue("sim.test");
    SerialQueue other("sim.other");
    auto body = [] {};
    auto registered = std::make_shared<const std::function<void()>>(body);
    auto lookalike = std::make_shared<const std::function<void()>>(body);
    const auto list = systemAt(platform::kAudioHardwarePropertyDevices);
    ASSERT_EQ(hardware.addPropertyListenerBlock(platform::kAudioObjectSystemObject, list, queue, registered), noErr);
    EXPECT_NE(hardware.removePropertyListenerBlock(platform::kAudioObjectSystemObject, list, queue, lookalike), noErr);
    EXPECT_NE(hardware.removePropertyListenerBlock(platform::kAudioObjectSystemObject, list, other, registered), noErr);
    EXPECT_EQ(hardware.listenerCount(), 1u);
    EXPECT_EQ(hardware.removePropertyListenerBlock(platform::kAudioObjectSystemObject, list, queue, registered), noErr);
    EXPECT_EQ(hardware.listenerCount(), 0u);
}

// The listener is never removed explicitly, so only the removal of its device can bring the count
// to 0. Afterwards the id behaves as unknown: its uid, set when it was added, is gone, and a new
// listener is refused.
TEST(SimAudioHardware, RemovedDeviceTakesItsListenersAndLeavesTheList)
{
    SimAudioHardware hardware;
    AudioObjectID kept = hardware.addDevice({.uid = "kept"});
    AudioObjectID gone = hardware.addDevice({.uid = "gone"});
    SerialQueue queue("sim.test");
    auto listener = std::make_shared<const std::function<void()>>([] {});
    ASSERT_EQ(hardware.addPropertyListenerBlock(gone, muteAt(outp), queue, listener), noErr);
    hardware.removeDevice(gone);
    EXPECT_EQ(hardware.listenerCount(), 0u);
    EXPECT_EQ(hardware.property(platform::kAudioObjectSystemObject, systemAt(platform::kAudioHardwarePropertyDevices)),
              platform::SimPropertyValue(std::vector<AudioObjectID>{kept}));
    EXPECT_FALSE(hardware.hasProperty(gone, systemAt(platform::kAudioDevicePropertyDeviceUID)));
    EXPECT_NE(hardware.addPropertyListenerBlock(gone, muteAt(outp), queue, listener), noErr);
}

TEST(SimAudioHardware, WritesNeedASettablePropertyAndHonourFaults)
{
    SimAudioHardware hardware;
    // The last argument of control says whether the property is settable: the volume is read-only,
    // the mute is not.
    AudioObjectID id = hardware.addDevice({.name = "Out",
                                           .outputStreams = 1,
                                           .properties = {control(volumeAt(outp), 0.5f, false),
                                                          control(muteAt(outp), 0u, true)}});
    const float loud = 0.9f;
    const std::uint32_t on = 1;
    EXPECT_NE(hardware.setPropertyData(id, volumeAt(outp), 0, nullptr, 4, &loud), noErr);
    // Refused for its size: the mute is a four-byte value and the call announces eight.
    EXPECT_NE(hardware.setPropertyData(id, muteAt(outp), 0, nullptr, 8, &on), noErr);
    // The fault makes even a correct write to a settable property fail.
    hardware.setFaults(id, muteAt(outp), {.writeFails = true});
    EXPECT_NE(hardware.setPropertyData(id, muteAt(outp), 0, nullptr, 4, &on), noErr);
    EXPECT_EQ(hardware.property(id, volumeAt(outp)), platform::SimPropertyValue(0.5f));
    EXPECT_EQ(hardware.property(id, muteAt(outp)), platform::SimPropertyValue(0u));
    // An empty set of faults lifts the earlier one, so the same write now succeeds.
    hardware.setFaults(id, muteAt(outp), {});
    EXPECT_EQ(hardware.setPropertyData(id, muteAt(outp), 0, nullptr, 4, &on), noErr);
    EXPECT_EQ(hardware.property(id, muteAt(outp)), platform::SimPropertyValue(1u));
    // Refused writes are recorded too: the read-only volume, the wrong size, the injected fault
    // and the accepted one make four.
    EXPECT_EQ(hardware.writes().size(), 4u);
    EXPECT_EQ(hardware.writes().back().value, platform::SimPropertyValue(1u));
}

// Three ids are stored but the buffer has room for two. The read succeeds with the first two and
// reports 2 * 4 = 8 bytes, so a short buffer is not an error.
TEST(SimAudioHardware, ArrayReadsStopAtTheCapacityGiven)
{
    SimAudioHardware hardware;
    for (AudioObjectID id : {3u, 4u, 5u}) hardware.addDevice({.id = id});
    AudioObjectID ids[2] = {};
    // Goes in as the capacity in bytes and comes back as the number of bytes filled.
    std::uint32_t size = sizeof ids;
    ASSERT_EQ(hardware.getPropertyData(platform::kAudioObjectSystemObject,
                                       systemAt(platform::kAudioHardwarePropertyDevices), 0, nullptr, size, ids),
              noErr);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(ids[0], 3u);
    EXPECT_EQ(ids[1], 4u);
}

}  // namespace
}  // namespace ostrel::testing
