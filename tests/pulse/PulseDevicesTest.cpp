/*
 * Runs the PulseAudio device layer against a live server and checks devices, volume, mute and
 * change notifications. Small helpers wrap the property calls, while pactl acts as a second
 * client: it either confirms what a write did or makes a change that the layer must notice. The
 * server outlives each test, so the fixture puts its defaults, volumes and mutes back before it
 * looks up the speakers and the microphone. Listener tests register a Notifications object on a
 * serial queue, cause a change through pactl, and wait for the count to rise before they look at
 * the new state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "PulseServer.hpp"
#include "runtime/SerialQueue.hpp"

namespace ostrel::testing::pulse {
namespace {

using namespace platform;

// Element 0 in the global scope, the address used for properties that belong to no direction or
// channel.
AudioObjectPropertyAddress global(std::uint32_t selector) { return {selector, kAudioObjectPropertyScopeGlobal, 0}; }

// Asks for the size first and for the data second. Sizes are in bytes and an id takes four, so 12
// bytes mean three ids. A failed call gives an empty list.
std::vector<AudioObjectID> deviceIDs(PulseAudioHardware& hardware)
{
    std::uint32_t size = 0;
    if (hardware.getPropertyDataSize(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices), 0, nullptr,
                                     size) != noErr) {
        return {};
    }
    std::vector<AudioObjectID> ids(size / 4);
    if (hardware.getPropertyData(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices), 0, nullptr, size,
                                 ids.data()) != noErr) {
        return {};
    }
    // The second call may set a smaller size than the first one did; this drops the slots it left
    // unfilled.
    ids.resize(size / 4);
    return ids;
}

// A string property is read into a std::string object, so the size passed is that of the string
// slot and not a number of characters.
std::string text(PulseAudioHardware& hardware, AudioObjectID object, std::uint32_t selector)
{
    std::string value;
    std::uint32_t size = kStringSlotSize;
    EXPECT_EQ(hardware.getPropertyData(object, global(selector), 0, nullptr, size, &value), noErr);
    return value;
}

AudioObjectID deviceWithUID(PulseAudioHardware& hardware, const std::string& uid)
{
    AudioObjectID device = 0;
    std::uint32_t size = sizeof device;
    // The UID goes in as the qualifier and the id comes back as the data. The status is not looked
    // at; callers tell an unknown UID by the id 0.
    hardware.getPropertyData(kAudioObjectSystemObject, global(kAudioHardwarePropertyTranslateUIDToDevice),
                             kStringSlotSize, &uid, size, &device);
    return device;
}

// The size offered follows from the type of the variable, so the caller picks it by declaring a
// float or a std::uint32_t.
template <typename Value>
OSStatus read(PulseAudioHardware& hardware, AudioObjectID object, const AudioObjectPropertyAddress& address,
              Value& value)
{
    std::uint32_t size = sizeof value;
    return hardware.getPropertyData(object, address, 0, nullptr, size, &value);
}

// The type of the argument decides how many bytes are sent: 0.5f sends four, a plain 0.5 sends
// eight and is refused as a volume. That is why mute values are spelled std::uint32_t{1}.
template <typename Value>
OSStatus write(PulseAudioHardware& hardware, AudioObjectID object, const AudioObjectPropertyAddress& address,
               Value value)
{
    return hardware.setPropertyData(object, address, 0, nullptr, sizeof value, &value);
}

// A value another client has just changed: the picture the server confirmed a moment before
// serves reads for that moment without asking again, so the change may show a little later.
template <typename Value>
Value readOnceChanged(PulseAudioHardware& hardware, AudioObjectID object, const AudioObjectPropertyAddress& address,
                      Value expected)
{
    // Gives up after two seconds or at the first failed read, and returns the last value either
    // way, so a timeout appears as a failed comparison in the caller.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    Value value{};
    while (read(hardware, object, address, value) == noErr && value != expected &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return value;
}

// The per-channel percentages pactl prints for the speakers.
std::vector<int> pactlPercentages()
{
    // Held in a named variable because the regex iterators point into it while the loop runs.
    const std::string output = run("pactl get-sink-volume speakers").output;
    std::vector<int> percentages;
    // Takes digits that stand directly before a percent sign, so the raw volume and the decibels
    // on the same line are passed over.
    const std::regex percentage(R"((\d+)%)");
    for (auto match = std::sregex_iterator(output.begin(), output.end(), percentage); match != std::sregex_iterator();
         ++match) {
        percentages.push_back(std::stoi((*match)[1]));
    }
    // The balance is printed as well; keep the channels only.
    return percentages;
}

// Each test gets a new fixture and with it a new PulseBackend, but the server behind it is shared.
class PulseDevices : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(serverIsUp()) << "run under scripts/with-test-pulse.sh";
        // Comes before the lookups, so every test starts from speakers and mic as defaults,
        // unmuted and at 100%.
        restoreServer();
        ASSERT_TRUE(pulse.session.isConnected());
        speakers = deviceWithUID(hardware, "speakers");
        mic = deviceWithUID(hardware, "mic");
        ASSERT_NE(speakers, 0u);
        ASSERT_NE(mic, 0u);
    }

    // Static, so that the Restore guard in the volume test can call it without a fixture object.
    static void restoreServer()
    {
        run("pactl set-default-sink speakers");
        run("pactl set-default-source mic");
        run("pactl set-sink-volume speakers 100%");
        run("pactl set-sink-mute speakers 0");
        run("pactl set-source-volume mic 100%");
        run("pactl set-source-mute mic 0");
    }

    PulseBackend pulse;
    // Refers into pulse, so it has to be declared after it.
    PulseAudioHardware& hardware = pulse.hardware;
    AudioObjectID speakers = 0;
    AudioObjectID mic = 0;
};

TEST_F(PulseDevices, ListsSinksAndSourcesWithIdsEveryConnectionAgreesOn)
{
    const auto ids = deviceIDs(hardware);
    EXPECT_NE(std::find(ids.begin(), ids.end(), speakers), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), mic), ids.end());
    EXPECT_EQ(text(hardware, speakers, kAudioObjectPropertyName), "Speakers");
    EXPECT_EQ(text(hardware, mic, kAudioObjectPropertyName), "Microphone");
    EXPECT_EQ(text(hardware, speakers, kAudioDevicePropertyDeviceUID), "speakers");
    // The speakers' monitor is not a device of its own.
    for (const AudioObjectID id : ids) EXPECT_NE(text(hardware, id, kAudioDevicePropertyDeviceUID), "speakers.monitor");

    // A second connection must list the same ids in the same order, which shows that ids do not
    // depend on who asks.
    PulseBackend other;
    EXPECT_EQ(deviceIDs(other.hardware), ids);
    EXPECT_EQ(deviceWithUID(other.hardware, "speakers"), speakers);

    const auto streams = [&](AudioObjectID device, std::uint32_t scope) {
        // Starts at a value that is neither 0 nor a multiple of four, so a call that leaves the
        // size alone cannot pass for a device without streams.
        std::uint32_t size = 99;
        EXPECT_EQ(hardware.getPropertyDataSize(device, {kAudioDevicePropertyStreams, scope, 0}, 0, nullptr, size), noErr);
        return size;
    };
    EXPECT_GT(streams(speakers, kAudioObjectPropertyScopeOutput), 0u);
    EXPECT_EQ(streams(speakers, kAudioObjectPropertyScopeInput), 0u);
    EXPECT_EQ(streams(mic, kAudioObjectPropertyScopeOutput), 0u);
    EXPECT_GT(streams(mic, kAudioObjectPropertyScopeInput), 0u);

    AudioObjectID defaultDevice = 0;
    EXPECT_EQ(read(hardware, kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultOutputDevice), defaultDevice),
              noErr);
    EXPECT_EQ(defaultDevice, speakers);
    // The server has one default sink, and both output defaults are expected to answer with it.
    EXPECT_EQ(read(hardware, kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultSystemOutputDevice),
                   defaultDevice),
              noErr);
    EXPECT_EQ(defaultDevice, speakers);
    EXPECT_EQ(read(hardware, kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultInputDevice), defaultDevice),
              noErr);
    EXPECT_EQ(defaultDevice, mic);
    std::uint32_t alive = 0;
    EXPECT_EQ(read(hardware, speakers, global(kAudioDevicePropertyDeviceIsAlive), alive), noErr);
    EXPECT_EQ(alive, 1u);
    EXPECT_EQ(deviceWithUID(hardware, "no-such-device"), 0u);
}

TEST_F(PulseDevices, VolumeAndMuteWritesAreWhatPactlSees)
{
    // Suites share the server: speakers left amplified and a muted mic would be another's surprise.
    // Not in TearDown: other tests leave listeners whose queues are gone by then.
    struct Restore {
        // A destructor also runs when an ASSERT leaves the test early, which a call at the end of
        // the body would not.
        ~Restore() { restoreServer(); }
    } restore;
    // Element 0 is the main volume; 1 and 2 are the left and right channels.
    const AudioObjectPropertyAddress main{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0};
    const AudioObjectPropertyAddress right{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 2};
    const AudioObjectPropertyAddress mute{kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, 0};
    bool settable = false;
    EXPECT_EQ(hardware.isPropertySettable(speakers, main, settable), noErr);
    EXPECT_TRUE(settable);
    EXPECT_TRUE(hardware.hasProperty(speakers, {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 1}));
    EXPECT_TRUE(hardware.hasProperty(speakers, right));
    // The speakers are stereo, so there is no third channel, and a sink has no volume on the input
    // side.
    EXPECT_FALSE(hardware.hasProperty(speakers, {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 3}));
    EXPECT_FALSE(hardware.hasProperty(speakers, {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeInput, 0}));

    ASSERT_EQ(write(hardware, speakers, main, 0.5f), noErr);
    float volume = 0;
    EXPECT_EQ(read(hardware, speakers, main, volume), noErr);
    EXPECT_FLOAT_EQ(volume, 0.5f);
    EXPECT_EQ(pactlPercentages(), (std::vector<int>{50, 50}));

    ASSERT_EQ(write(hardware, speakers, right, 0.25f), noErr);
    EXPECT_EQ(pactlPercentages(), (std::vector<int>{50, 25}));
    EXPECT_EQ(read(hardware, speakers, right, volume), noErr);
    EXPECT_FLOAT_EQ(volume, 0.25f);
    // The main element follows the loudest channel; writing it keeps the balance.
    EXPECT_EQ(read(hardware, speakers, main, volume), noErr);
    EXPECT_FLOAT_EQ(volume, 0.5f);
    // The channels stand at 50 and 25, so the main element reads 0.5. Raising it to 1.0 doubles
    // both, giving 100 and 50.
    ASSERT_EQ(write(hardware, speakers, main, 1.0f), noErr);
    EXPECT_EQ(pactlPercentages(), (std::vector<int>{100, 50}));
    ASSERT_EQ(write(hardware, speakers, main, 0.0f), noErr);
    EXPECT_EQ(pactlPercentages(), (std::vector<int>{0, 0}));

    // Amplified above 100%, a side is at full volume on every element.
    run("pactl set-sink-volume speakers 150% 120%");
    // pactl made this change, so the first reads may still give the old 0.
    EXPECT_FLOAT_EQ(readOnceChanged(hardware, speakers, main, 1.0f), 1.0f);
    // The wait above has already seen the new state, so a plain read is enough here.
    EXPECT_EQ(read(hardware, speakers, right, volume), noErr);
    EXPECT_FLOAT_EQ(volume, 1.0f);

    ASSERT_EQ(write(hardware, speakers, mute, std::uint32_t{1}), noErr);
    EXPECT_EQ(run("pactl get-sink-mute speakers").output, "Mute: yes\n");
    std::uint32_t muted = 0;
    EXPECT_EQ(read(hardware, speakers, mute, muted), noErr);
    EXPECT_EQ(muted, 1u);
    run("pactl set-sink-mute speakers 0");
    EXPECT_EQ(readOnceChanged(hardware, speakers, mute, std::uint32_t{0}), 0u);

    const AudioObjectPropertyAddress micMute{kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput, 0};
    // The mic stays muted at the end of the test; the Restore guard undoes it.
    ASSERT_EQ(write(hardware, mic, micMute, std::uint32_t{1}), noErr);
    EXPECT_EQ(run("pactl get-source-mute mic").output, "Mute: yes\n");
}

TEST_F(PulseDevices, RefusedReadsAndWritesAnswerStatuses)
{
    const AudioObjectPropertyAddress main{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0};
    const double nan = std::nan("");
    struct Case {
        const char* name;
        OSStatus status;
        OSStatus expected;
    };
    // Two bytes cannot hold the four of a float volume.
    std::uint32_t shortSize = 2;
    float volume = 0;
    const auto ids = deviceIDs(hardware);
    // One above the highest listed id, so no listed device has it.
    const AudioObjectID absent = *std::max_element(ids.begin(), ids.end()) + 1;
    std::string name;
    // The calls run here, while the list is built, and in the order written, since braces fix the
    // order of evaluation. The loop below only compares the statuses already collected.
    const std::vector<Case> cases = {
        {"NaN volume", write(hardware, speakers, main, float(nan)), kAudioHardwareIllegalOperationError},
        {"negative volume", write(hardware, speakers, main, -0.5f), kAudioHardwareIllegalOperationError},
        {"eight-byte volume", write(hardware, speakers, main, 0.5), kAudioHardwareBadPropertySizeError},
        {"name is read-only", write(hardware, speakers, global(kAudioObjectPropertyName), std::uint32_t{1}),
         kAudioHardwareIllegalOperationError},
        {"no such device", read(hardware, absent, main, volume), kAudioHardwareBadObjectError},
        {"no render side on the mic", read(hardware, mic, main, volume), kAudioHardwareUnknownPropertyError},
        {"too small for a volume", hardware.getPropertyData(speakers, main, 0, nullptr, shortSize, &volume),
         kAudioHardwareBadPropertySizeError},
        {"unknown selector", read(hardware, speakers, global(fourCharCode("zzzz")), volume),
         kAudioHardwareUnknownPropertyError},
    };
    for (const auto& testCase : cases) EXPECT_EQ(testCase.status, testCase.expected) << testCase.name;
    // 100 on both sides is what SetUp left, so any refused write that still reached the server
    // would show.
    EXPECT_EQ(pactlPercentages(), (std::vector<int>{100, 100})) << "a refused write changed the volume";
}

// Counts calls of one listener and notes whether each ran on its queue.
class Notifications {
public:
    // The listener holds this object's address and the queue is kept by reference, so the object
    // must stay in place while the listener can be called, and the queue must outlive it.
    explicit Notifications(SerialQueue& queue) : queue_(queue)
    {
        listener = std::make_shared<const std::function<void()>>([this] {
            std::function<void()> hold;
            {
                std::lock_guard lock(mutex_);
                ++count_;
                if (!queue_.isCurrent()) offQueue_ = true;
                // The work is taken out under the lock but run after it is released. Run under the
                // lock, it would block waitFor and count for as long as it lasts.
                hold = std::move(whileHandling_);
            }
            // Waiters are woken before the held work starts, so waitFor can return while this
            // notification is still being handled.
            changed_.notify_all();
            if (hold) hold();
        });
    }

    // Returns at once if the count has already been reached, so a notification that arrives before
    // the call is not missed. More notifications than asked for also satisfy it; false means ten
    // seconds went by.
    bool waitFor(int count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= count; });
    }
    int count()
    {
        std::lock_guard lock(mutex_);
        return count_;
    }
    bool offQueue()
    {
        std::lock_guard lock(mutex_);
        return offQueue_;
    }
    // Runs once inside the next notification, before it returns.
    void duringNext(std::function<void()> work)
    {
        std::lock_guard lock(mutex_);
        whileHandling_ = std::move(work);
    }

    // The same pointer is passed when adding and when removing the listener.
    AudioObjectPropertyListenerBlock listener;

private:
    SerialQueue& queue_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    bool offQueue_ = false;
    std::function<void()> whileHandling_;
};

TEST_F(PulseDevices, ListenersFireOnTheirQueueForServerChanges)
{
    SerialQueue queue("org.ostrel.test.listeners");
    Notifications volume(queue);
    Notifications mute(queue);
    Notifications devices(queue);
    Notifications defaultOutput(queue);
    Notifications systemOutput(queue);
    Notifications defaultInput(queue);
    const std::uint32_t outp = kAudioObjectPropertyScopeOutput;
    // The wildcard element covers the main volume and the single channels with one registration.
    const AudioObjectPropertyAddress volumeAddress{kAudioDevicePropertyVolumeScalar, outp,
                                                  kAudioObjectPropertyElementWildcard};
    const AudioObjectPropertyAddress muteAddress{kAudioDevicePropertyMute, outp, kAudioObjectPropertyElementWildcard};
    ASSERT_EQ(hardware.addPropertyListenerBlock(speakers, volumeAddress, queue, volume.listener), noErr);
    ASSERT_EQ(hardware.addPropertyListenerBlock(speakers, muteAddress, queue, mute.listener), noErr);
    ASSERT_EQ(hardware.addPropertyListenerBlock(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices), queue,
                                                devices.listener),
              noErr);
    ASSERT_EQ(hardware.addPropertyListenerBlock(kAudioObjectSystemObject,
                                                global(kAudioHardwarePropertyDefaultOutputDevice), queue,
                                                defaultOutput.listener),
              noErr);
    ASSERT_EQ(hardware.addPropertyListenerBlock(kAudioObjectSystemObject,
                                                global(kAudioHardwarePropertyDefaultSystemOutputDevice), queue,
                                                systemOutput.listener),
              noErr);
    ASSERT_EQ(hardware.addPropertyListenerBlock(kAudioObjectSystemObject,
                                                global(kAudioHardwarePropertyDefaultInputDevice), queue,
                                                defaultInput.listener),
              noErr);

    run("pactl set-sink-volume speakers 40%");
    ASSERT_TRUE(volume.waitFor(1));
    float level = 0;
    // A plain read on purpose: once the listener has run, the new value must be there without
    // waiting.
    EXPECT_EQ(read(hardware, speakers, {kAudioDevicePropertyVolumeScalar, outp, 0}, level), noErr);
    EXPECT_NEAR(level, 0.4f, 0.001) << "a listener must see the change it reports";

    run("pactl set-sink-mute speakers 1");
    ASSERT_TRUE(mute.waitFor(1));

    // pactl prints the index of the loaded module, which is needed below to unload it again.
    const CommandResult loaded =
        run("pactl load-module module-null-sink sink_name=ostrel_extra sink_properties=device.description=Extra");
    ASSERT_TRUE(loaded.ok) << loaded.output;
    ASSERT_TRUE(devices.waitFor(1));
    const AudioObjectID extra = deviceWithUID(hardware, "ostrel_extra");
    EXPECT_NE(extra, 0u);

    run("pactl set-default-sink ostrel_extra");
    // Whether the server itself switched tells its fault from ours.
    ASSERT_TRUE(defaultOutput.waitFor(1)) << "the server's default: " << run("pactl get-default-sink").output;
    ASSERT_TRUE(systemOutput.waitFor(1));
    AudioObjectID current = 0;
    EXPECT_EQ(read(hardware, kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultOutputDevice), current),
              noErr);
    EXPECT_EQ(current, extra);

    // The default goes back to the speakers first, so the extra sink is no longer the default when
    // its module is unloaded.
    run("pactl set-default-sink speakers");
    // The index is cut at the line break, which would otherwise end up in the command.
    run("pactl unload-module " + loaded.output.substr(0, loaded.output.find('\n')));
    // The first notification came from adding the sink; the second is for its removal.
    ASSERT_TRUE(devices.waitFor(2));
    EXPECT_EQ(deviceWithUID(hardware, "ostrel_extra"), 0u);

    // The default input never changed; volume changes do not wake the mute listener.
    EXPECT_EQ(defaultInput.count(), 0);
    EXPECT_EQ(mute.count(), 1);
    // An empty task waits its turn behind notifications already queued, so they have been counted
    // before the flags are read. defaultInput is not in the list because it never fired.
    queue.sync([] {});
    for (Notifications* notifications : {&volume, &mute, &devices, &defaultOutput, &systemOutput}) {
        EXPECT_FALSE(notifications->offQueue());
    }
}

TEST_F(PulseDevices, AChangeDuringANotificationIsDeliveredAfterIt)
{
    SerialQueue queue("org.ostrel.test.listeners");
    Notifications volume(queue);
    const AudioObjectPropertyAddress address{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput,
                                             kAudioObjectPropertyElementWildcard};
    ASSERT_EQ(hardware.addPropertyListenerBlock(speakers, address, queue, volume.listener), noErr);
    float seenAfterSecond = 0;
    // Set before the first change is made, so it runs inside the first notification. The sleep
    // keeps the handler busy long enough for the change to 20% to reach the listener's side.
    volume.duringNext([&] {
        // The second change lands while the first notification is still being handled.
        run("pactl set-sink-volume speakers 20%");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    run("pactl set-sink-volume speakers 60%");
    // A second call is needed here; if the change made during the first one were dropped or folded
    // into it, the count would stay at 1.
    ASSERT_TRUE(volume.waitFor(2));
    // Reading on the queue puts the read after the notifications already there, and sync returns
    // only once the value has been stored.
    queue.sync([&] {
        read(hardware, speakers, {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0},
             seenAfterSecond);
    });
    EXPECT_NEAR(seenAfterSecond, 0.2f, 0.001);
}

TEST_F(PulseDevices, ARemovedListenerIsNotCalledAgain)
{
    SerialQueue queue("org.ostrel.test.listeners");
    // Both listeners have the same address and queue. The kept one proves that the change was
    // delivered, without which a count of 0 for the removed one would mean nothing.
    Notifications kept(queue);
    Notifications removed(queue);
    const AudioObjectPropertyAddress address{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput,
                                             kAudioObjectPropertyElementWildcard};
    ASSERT_EQ(hardware.addPropertyListenerBlock(speakers, address, queue, kept.listener), noErr);
    ASSERT_EQ(hardware.addPropertyListenerBlock(speakers, address, queue, removed.listener), noErr);
    EXPECT_EQ(hardware.removePropertyListenerBlock(speakers, address, queue, removed.listener), noErr);
    // Removing it a second time finds nothing and must say so.
    EXPECT_NE(hardware.removePropertyListenerBlock(speakers, address, queue, removed.listener), noErr);
    run("pactl set-sink-volume speakers 70%");
    ASSERT_TRUE(kept.waitFor(1));
    // The kept listener may run before the others in the queue; this lets a wrongly queued call
    // finish before the count is checked.
    queue.sync([] {});
    EXPECT_EQ(removed.count(), 0);
    // An id far from that of the speakers stands for no device, and registering on it must fail.
    EXPECT_NE(hardware.addPropertyListenerBlock(speakers + 1000, address, queue, kept.listener), noErr);
}

}  // namespace
}  // namespace ostrel::testing::pulse
