#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "DeviceTestMachine.hpp"
#include "devices/AudioDevices.hpp"
#include "devices/DeviceWatcher.hpp"
#include "support/JobRunner.hpp"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using platform::kAudioObjectSystemObject;

const AudioObjectPropertyAddress deviceList = systemAt(platform::kAudioHardwarePropertyDevices);
// Decides the default member of an output side. The value 0 stands for no device, so the speakers
// then print false.
const AudioObjectPropertyAddress defaultOutput = systemAt(platform::kAudioHardwarePropertyDefaultOutputDevice);
// Decides defaultCommunications, independently of the default output: the headset can be the
// default while the speakers keep defaultCommunications true.
const AudioObjectPropertyAddress systemOutput = systemAt(platform::kAudioHardwarePropertyDefaultSystemOutputDevice);

// Listeners of the watcher on the system object: the device list, both defaults, system output.
constexpr std::size_t systemListeners = 4;

// Device 9 has its controls on the main element and is both default output and system output.
// speakersAtStart spells out this same state, so the two must be changed together.
void addSpeakers(SimAudioHardware& hardware)
{
    hardware.addDevice({.id = 9,
                        .name = "Speakers",
                        .uid = "spk",
                        .outputStreams = 1,
                        .properties = {control(volumeAt(outp), 0.5f), control(muteAt(outp), 0u)}});
    hardware.setProperty(kAudioObjectSystemObject, defaultOutput, 9u);
    hardware.setProperty(kAudioObjectSystemObject, systemOutput, 9u);
}

// With no control on the main element, the side's values come from its two channels: the volume is
// (0.25 + 0.75) / 2 = 0.5, and muted is false because channel 2 is not muted. The device is
// returned and not added, so that a script can plug it in while the watch runs.
platform::SimDevice headset()
{
    return {.id = 10,
            .name = "Headset",
            .uid = "headset",
            .outputStreams = 1,
            .inputStreams = 1,
            .properties = {control(volumeAt(outp, 1), 0.25f), control(volumeAt(outp, 2), 0.75f),
                           control(muteAt(outp, 1), 1u), control(muteAt(outp, 2), 0u)}};
}

// Runs the watch job while the script drives the simulator once the watcher listens; each step
// is handled before the next. The parent stops the watch with SIGTERM once the last line is out.
JobOutcome watchWhile(SimAudioHardware& hardware, std::size_t listeners,
                      const std::vector<std::function<void()>>& script, const std::string& lastLine)
{
    JobOptions options;
    // End of input stops the watch, so the input has to stay open or the job could end before the
    // script has run.
    options.closeInput = false;
    options.alongside = [&] {
        // A change made before the listeners exist would raise no notification for the watcher. If
        // they do not appear within ten seconds the script is skipped, and the test fails on the
        // missing lines.
        if (!hardware.waitForListeners(listeners, 10s)) return;
        for (const auto& step : script) {
            step();
            // Without this wait two steps could be read as one state and print one line where two
            // are expected.
            hardware.waitForDeliveries();
        }
    };
    options.parent = [&](RunningJob& job) {
        // The newline makes the wait cover the complete line. The last line must not occur earlier
        // in the run, because its first appearance ends the job.
        if (job.waitForOutput(lastLine + "\n")) kill(job.pid(), SIGTERM);
    };
    return runJob([&] { AudioDevices::watch(hardware); }, options);
}

std::string changed(const std::string& entry)
{
    // The entry is inserted as raw JSON and the result is compared as text, so its members must
    // stand in the order in which the watcher prints them.
    return R"({"kind":"changed","device":)" + entry + "}";
}

// The entry's JSON with one member's value replaced by the given JSON text.
std::string with(std::string entry, const std::string& key, const std::string& value)
{
    // The quotes and the colon keep "default" from matching "defaultCommunications" and "volume"
    // from matching "volumeSettable". The key must be in the entry, as the search result is used
    // unchecked.
    const std::string member = "\"" + key + "\":";
    const std::size_t begin = entry.find(member) + member.size();
    std::size_t end = begin;
    if (entry[begin] == '"') {
        // Walks from the opening quote to the closing one. A backslash moves on by one extra
        // character, so an escaped quote inside a name does not end the value.
        for (++end; entry[end] != '"'; ++end) end += entry[end] == '\\';
        // The closing quote belongs to the replaced span, so a new string value has to bring its
        // own quotes.
        ++end;
    } else {
        // Numbers, true, false and null end before the next comma or brace: in
        // "volume":0.5,"volumeSettable" the span is 0.5.
        end = entry.find_first_of(",}", begin);
    }
    return entry.replace(begin, end - begin, value);
}

const std::string speakersAtStart =
    R"({"id":"9","uid":"spk","flow":"render","name":"Speakers","default":true,"defaultCommunications":true,)"
    R"("state":"active","volume":0.5,"volumeSettable":true,"muted":false})";

// Eight steps give eight lines, but not one each. Moving the default to 10 prints three: the
// default line, the speakers losing it and the headset gaining it. The two repeated settings print
// nothing. Removing 10 prints its removal alone, since the default output is not moved back to the
// speakers. Clearing the system output gives the last line, which differs from the one before
// about the speakers in defaultCommunications only.
TEST(DeviceWatcher, ReportsAdditionsDefaultsControlsAndRemovalsOnce)
{
    SimAudioHardware hardware;
    addSpeakers(hardware);
    // Each entry builds on the previous one because the changes add up during the run: at the end
    // the speakers have volume 0.8 and neither default.
    const std::string speakers = with(speakersAtStart, "default", "false");
    const std::string louder = with(speakers, "volume", "0.8");
    const std::string alone = with(louder, "defaultCommunications", "false");
    const std::string headsetDefault =
        R"({"id":"10","uid":"headset","flow":"render","name":"Headset","default":true,"defaultCommunications":false,)"
        R"("state":"active","volume":0.5,"volumeSettable":true,"muted":false})";
    const std::string headsetMuted = with(headsetDefault, "muted", "true");

    // The two extra listeners are for the volume and the mute of the speakers, the one device
    // present at the start.
    JobOutcome outcome = watchWhile(
        hardware, systemListeners + 2,
        {
            [&] { hardware.addDevice(headset()); },
            [&] { hardware.setProperty(kAudioObjectSystemObject, defaultOutput, 10u); },
            // Channel 2 joins channel 1 in mute: the side is now muted; the same value again says nothing.
            [&] { hardware.setProperty(10, muteAt(outp, 2), 1u); },
            [&] { hardware.setProperty(10, muteAt(outp, 2), 1u); },
            [&] { hardware.setProperty(9, volumeAt(outp), 0.8f); },
            [&] { hardware.setProperty(9, volumeAt(outp), 0.8f); },
            [&] { hardware.removeDevice(10); },
            [&] { hardware.setProperty(kAudioObjectSystemObject, systemOutput, 0u); },
        },
        changed(alone));
    EXPECT_EQ(outcome.lines(), (std::vector<std::string>{
                                   R"({"kind":"added","id":"10","uid":"headset"})",
                                   R"({"kind":"default","flow":"render","id":"10","uid":"headset"})",
                                   changed(speakers),
                                   changed(headsetDefault),
                                   changed(headsetMuted),
                                   changed(louder),
                                   R"({"kind":"removed","id":"10","uid":"headset"})",
                                   changed(alone),
                               }));
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.standardError, "");
}

// One property of the speakers changes, then the same notification comes again; the sentinel's
// change ends the run. Exactly one changed line about the speakers, with exactly that member
// changed, or none when the entry prints as before.
TEST(DeviceWatcher, OneFieldThatChangesPrintsExactlyOneChangedLine)
{
    // The watcher registers no listener for these three properties, so such a change shows only
    // when the side is read again for another reason.
    const AudioObjectPropertyAddress name = systemAt(platform::kAudioObjectPropertyName);
    const AudioObjectPropertyAddress uid = systemAt(platform::kAudioDevicePropertyDeviceUID);
    const AudioObjectPropertyAddress alive = systemAt(platform::kAudioDevicePropertyDeviceIsAlive);
    struct Row {
        const char* field;
        std::function<void(SimAudioHardware&)> change;
        // The member and its new value; none: the entry prints as before.
        std::optional<std::pair<const char*, const char*>> printed;
    };
    // The printed entry decides, not the raw value: 0.5004 still prints as 0.5 and gives no line.
    // In the last row 1.5 and 1.2 both print as 1, so the two notifications give a single line,
    // for the step from 0.5 to 1.
    const std::vector<Row> rows{
        {"name", [&](SimAudioHardware& h) { h.setProperty(9, name, std::string("Loud \"Speakers\"")); },
         {{"name", R"("Loud \"Speakers\"")"}}},
        {"uid", [&](SimAudioHardware& h) { h.setProperty(9, uid, std::string("spk-2")); }, {{"uid", R"("spk-2")"}}},
        {"default", [](SimAudioHardware& h) { h.setProperty(kAudioObjectSystemObject, defaultOutput, 0u); },
         {{"default", "false"}}},
        {"defaultCommunications",
         [](SimAudioHardware& h) { h.setProperty(kAudioObjectSystemObject, systemOutput, 0u); },
         {{"defaultCommunications", "false"}}},
        {"state", [&](SimAudioHardware& h) { h.setProperty(9, alive, 0u); }, {{"state", R"("not-present")"}}},
        {"volume", [](SimAudioHardware& h) { h.setProperty(9, volumeAt(outp), 0.8f); }, {{"volume", "0.8"}}},
        {"volumeSettable", [](SimAudioHardware& h) { h.setSettable(9, volumeAt(outp), false); },
         {{"volumeSettable", "false"}}},
        {"muted", [](SimAudioHardware& h) { h.setProperty(9, muteAt(outp), 1u); }, {{"muted", "true"}}},
        {"volume that prints the same", [](SimAudioHardware& h) { h.setProperty(9, volumeAt(outp), 0.5004f); },
         std::nullopt},
        {"volumes above full, which print as full",
         [](SimAudioHardware& h) {
             h.setProperty(9, volumeAt(outp), 1.5f);
             h.setProperty(9, volumeAt(outp), 1.2f);
         },
         {{"volume", "1"}}},
    };
    // The sentinel as it prints after its volume has gone from 0.1 to 0.9. It has no mute control,
    // hence the null.
    const std::string sentinel =
        R"({"id":"20","uid":"sentinel","flow":"render","name":"Sentinel","default":false,)"
        R"("defaultCommunications":false,"state":"active","volume":0.9,"volumeSettable":true,"muted":null})";
    for (const Row& row : rows) {
        SimAudioHardware hardware;
        addSpeakers(hardware);
        hardware.addDevice({.id = 20,
                            .name = "Sentinel",
                            .uid = "sentinel",
                            .outputStreams = 1,
                            .properties = {control(volumeAt(outp), 0.1f)}});
        // A side is read again on its own volume or mute notification: the same value, as some
        // drivers send, so a change that has no notification of its own is seen.
        const auto poke = [&] { hardware.setProperty(9, volumeAt(outp, 1), 0.5f); };
        // Both devices have a volume and a mute listener, the sentinel too although it lacks a
        // mute control. The first poke brings out a change that had no notification; the second
        // checks that it is not printed again. The pokes go to channel 1 because 0.5 on the main
        // element would undo the volume rows, while a channel does not count as long as the main
        // element has a volume.
        JobOutcome outcome = watchWhile(hardware, systemListeners + 2 + 2,
                                        {[&] { row.change(hardware); }, poke, poke,
                                         [&] { hardware.setProperty(20, volumeAt(outp), 0.9f); }},
                                        changed(sentinel));
        std::vector<std::string> expected;
        if (row.printed) expected.push_back(changed(with(speakersAtStart, row.printed->first, row.printed->second)));
        expected.push_back(changed(sentinel));
        // The whole list is compared, so a surplus line fails the row just as a missing one does.
        EXPECT_EQ(outcome.lines(), expected) << row.field;
        EXPECT_EQ(outcome.standardError, "") << row.field;
    }
}

TEST(DeviceWatcher, OneListChangeReportsRemovalsThenAdditionsInAscendingOrder)
{
    SimAudioHardware hardware;
    addSpeakers(hardware);
    hardware.addDevice({.id = 12, .uid = "never-named", .outputStreams = 1});
    hardware.addDevice(headset());
    hardware.addDevice({.id = 11, .uid = "late", .outputStreams = 1});
    // 10 and 11 exist but are not listed yet.
    hardware.setProperty(kAudioObjectSystemObject, deviceList, std::vector<AudioObjectID>{12, 9});
    const std::string late = R"({"id":"11","uid":"late","flow":"render","name":"Late","default":false,)"
                             R"("defaultCommunications":false,"state":"active","volume":0.3,"volumeSettable":false,)"
                             R"("muted":null})";

    JobOutcome outcome = watchWhile(
        hardware, systemListeners + 2 + 2,
        {
            [&] { hardware.setProperty(kAudioObjectSystemObject, deviceList, std::vector<AudioObjectID>{11, 10}); },
            // 11 cannot be read yet: it is added at once with no uid, and its entry is a change
            // once it can be read (on its next notification).
            [&] { hardware.setProperty(11, systemAt(platform::kAudioObjectPropertyName), std::string("Late")); },
            [&] { hardware.setProperty(11, volumeAt(outp), 0.3f); },
            // One that goes before it can ever be read is added and removed with no uid.
            [&] { hardware.addDevice({.id = 13, .uid = "fleeting", .outputStreams = 1}); },
            [&] { hardware.removeDevice(13); },
            [&] { hardware.setProperty(11, volumeAt(outp), 0.4f); },
        },
        changed(with(late, "volume", "0.4")));
    EXPECT_EQ(outcome.lines(), (std::vector<std::string>{
                                   R"({"kind":"removed","id":"9","uid":"spk"})",
                                   // Present from the start: its removal is reported even unread.
                                   R"({"kind":"removed","id":"12","uid":""})",
                                   R"({"kind":"added","id":"10","uid":"headset"})",
                                   R"({"kind":"added","id":"11","uid":""})",
                                   changed(late),
                                   R"({"kind":"added","id":"13","uid":""})",
                                   R"({"kind":"removed","id":"13","uid":""})",
                                   changed(with(late, "volume", "0.4")),
                               }));
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.standardError, "");
}

// The device-list notification is lost (its listener cannot be registered), as when a default
// switch to a new device is delivered before the list change: the default line is printed all the
// same, with the uid the device reads as, and no "added" is made up for it.
TEST(DeviceWatcher, ADefaultLineIsPrintedForADeviceNotYetReported)
{
    SimAudioHardware hardware;
    addSpeakers(hardware);
    hardware.setFaults(kAudioObjectSystemObject, deviceList, {.listenFails = true});
    JobOutcome outcome = watchWhile(hardware, systemListeners - 1 + 2,
                                    {
                                        [&] { hardware.addDevice(headset()); },
                                        [&] { hardware.setProperty(kAudioObjectSystemObject, defaultOutput, 10u); },
                                    },
                                    changed(with(speakersAtStart, "default", "false")));
    EXPECT_EQ(outcome.lines(), (std::vector<std::string>{
                                   R"({"kind":"default","flow":"render","id":"10","uid":"headset"})",
                                   changed(with(speakersAtStart, "default", "false")),
                               }));
    EXPECT_EQ(outcome.standardError, "");
}

// The simulator, except that reading a device's UID once takes the device away first: the read
// of an entry then straddles the device's removal, as on a server that removes it meanwhile.
class VanishingOnUIDRead final : public platform::AudioHardware {
public:
    VanishingOnUIDRead(SimAudioHardware& hardware, AudioObjectID device) : hardware_(hardware), device_(device) {}

    void arm() { armed_ = true; }

    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override
    {
        return hardware_.hasProperty(object, address);
    }
    platform::OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          bool& outSettable) override
    {
        return hardware_.isPropertySettable(object, address, outSettable);
    }
    platform::OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           std::uint32_t qualifierSize, const void* qualifier,
                                           std::uint32_t& outSize) override
    {
        return hardware_.getPropertyDataSize(object, address, qualifierSize, qualifier, outSize);
    }
    platform::OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& ioSize,
                                       void* outData) override
    {
        if (armed_ && object == device_ && address.mSelector == platform::kAudioDevicePropertyDeviceUID) {
            armed_ = false;
            hardware_.removeDevice(device_);
        }
        return hardware_.getPropertyData(object, address, qualifierSize, qualifier, ioSize, outData);
    }
    platform::OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                                       const void* data) override
    {
        return hardware_.setPropertyData(object, address, qualifierSize, qualifier, dataSize, data);
    }
    platform::OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                SerialQueue& queue,
                                                const platform::AudioObjectPropertyListenerBlock& listener) override
    {
        return hardware_.addPropertyListenerBlock(object, address, queue, listener);
    }
    platform::OSStatus removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   SerialQueue& queue,
                                                   const platform::AudioObjectPropertyListenerBlock& listener) override
    {
        return hardware_.removePropertyListenerBlock(object, address, queue, listener);
    }

private:
    SimAudioHardware& hardware_;
    AudioObjectID device_;
    std::atomic<bool> armed_{false};
};

// The headset's volume changes and it goes away while its entry is read again: what was read is
// no state it was in, so no "changed" line (it would carry an empty uid), and its removal carries
// the uid it had.
TEST(DeviceWatcher, AnEntryReadWhileItsDeviceGoesAwayIsNotPrinted)
{
    SimAudioHardware hardware;
    addSpeakers(hardware);
    hardware.addDevice(headset());
    VanishingOnUIDRead vanishing(hardware, 10);
    JobOptions options;
    options.closeInput = false;
    options.alongside = [&] {
        if (!hardware.waitForListeners(systemListeners + 2 + 4, 10s)) return;
        vanishing.arm();
        hardware.setProperty(10, volumeAt(outp, 1), 0.5f);
        hardware.waitForDeliveries();
        hardware.setProperty(9, volumeAt(outp), 0.8f);
    };
    options.parent = [&](RunningJob& job) {
        if (job.waitForOutput("\"volume\":0.8")) kill(job.pid(), SIGTERM);
    };
    JobOutcome outcome = runJob([&] { AudioDevices::watch(vanishing); }, options);
    EXPECT_EQ(outcome.lines(), (std::vector<std::string>{
                                   R"({"kind":"removed","id":"10","uid":"headset"})",
                                   changed(with(speakersAtStart, "volume", "0.8")),
                               }));
    EXPECT_EQ(outcome.standardError, "");
}

// The furnished devices are there before the watch starts, so they are not reported as added. The
// input is no command either: its text has no effect, and only its end stops the watch.
TEST(DeviceWatcher, StartingPrintsNothingAndEndOfInputStopsIt)
{
    SimulatedMachine machine;
    office::furnish(machine.hardware);
    JobOutcome outcome = runJob([&] { AudioDevices::run(machine.platform(), Arguments::parse({"devices", "watch"})); },
                                {.standardInput = "bytes that are read and dropped\n"});
    EXPECT_EQ(outcome.standardOutput, "");
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.standardError, "");
}

TEST(DeviceWatcher, EndOfInputAndSignalsStopTheWatchWithStatusZero)
{
    const std::string line =
        changed(R"({"id":"9","uid":"spk","flow":"render","name":"Speakers","default":true,)"
                R"("defaultCommunications":true,"state":"active","volume":0.7,"volumeSettable":true,"muted":false})");
    struct Case {
        const char* name;
        std::function<void(RunningJob&)> stop;
    };
    const std::vector<Case> cases{
        {"end of input", [](RunningJob& job) { job.closeInput(); }},
        {"SIGTERM", [](RunningJob& job) { kill(job.pid(), SIGTERM); }},
        {"SIGINT", [](RunningJob& job) { kill(job.pid(), SIGINT); }},
        {"SIGINT twice",
         [](RunningJob& job) {
             // The second signal can arrive while the first is still being handled. The job must
             // still end with status 0 and not be killed by it.
             kill(job.pid(), SIGINT);
             kill(job.pid(), SIGINT);
         }},
    };
    for (const Case& c : cases) {
        SimAudioHardware hardware;
        addSpeakers(hardware);
        JobOptions options;
        // With the input left open, nothing but the stop of the case can end the job normally.
        options.closeInput = false;
        options.alongside = [&] {
            if (hardware.waitForListeners(systemListeners + 2, 10s)) hardware.setProperty(9, volumeAt(outp), 0.7f);
        };
        options.parent = [&](RunningJob& job) {
            // Waiting for the changed volume proves that the watch is running before it is
            // stopped, so the case does not test a job that is still starting.
            if (job.waitForOutput("\"volume\":0.7")) c.stop(job);
        };
        JobOutcome outcome = runJob([&] { AudioDevices::watch(hardware); }, options);
        EXPECT_EQ(outcome.lines(), std::vector<std::string>{line}) << c.name;
        EXPECT_EQ(outcome.exitStatus, 0) << c.name;
        // Zero means that the job exited by itself; a job killed by SIGTERM or SIGINT would show
        // that signal here.
        EXPECT_EQ(outcome.signal, 0) << c.name;
        EXPECT_FALSE(outcome.timedOut) << c.name;
        EXPECT_EQ(outcome.standardError, "") << c.name;
    }
}

TEST(DeviceWatcher, StopRemovesExactlyWhatWasRegistered)
{
    SimAudioHardware hardware;
    office::furnish(hardware);
    // This registration fails and is skipped; stop must not try to remove it.
    hardware.setFaults(office::speakers, muteAt(outp, platform::kAudioObjectPropertyElementWildcard),
                       {.listenFails = true});
    SerialQueue queue("watcher.test");
    std::shared_ptr<DeviceWatcher> watcher = DeviceWatcher::make(hardware, queue);
    // The watcher is started and stopped on the queue it was made with. sync returns after the
    // call has finished, so the listener count is settled when it is read.
    queue.sync([&] { watcher->start(); });
    // Seven device sides with a volume and a mute listener each, less the one that failed.
    EXPECT_EQ(hardware.listenerCount(), systemListeners + 7 * 2 - 1);
    // The 4 + 14 - 1 = 17 listeners that did register must all be removed, leaving none.
    queue.sync([&] { watcher->stop(); });
    EXPECT_EQ(hardware.listenerCount(), 0u);
}

}  // namespace
}  // namespace ostrel::testing
