/*
 * Runs the devices command with list and get, and with set as far as its early failures go,
 * against simulated hardware, and compares the complete output and usually the exit status. Each
 * case furnishes fresh hardware with the same office devices, runs the command as a job and
 * matches one JSON line, either a result or an error. One group of cases uses hardware whose
 * device disappears in the middle of a read, to check that no half-read entry gets out.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "DeviceTestMachine.hpp"
#include "devices/AudioDevices.hpp"
#include "support/JobRunner.hpp"

namespace ostrel::testing {
namespace {

// Parsing happens inside the job as well, so whatever it prints or returns is part of the outcome.
JobOutcome runDevices(SimulatedMachine& machine, const std::vector<std::string>& arguments)
{
    return runJob([&] { AudioDevices::run(machine.platform(), Arguments::parse(arguments)); });
}

std::string okDevice(const std::string& entry)
{
    // The complete standard output is compared, so the closing newline belongs to the expected
    // text.
    return R"({"ok":true,"device":)" + entry + "}\n";
}

std::string failure(const std::string& code, const std::string& message)
{
    // The message is inserted without escaping, so it must not contain quotes or backslashes.
    return R"({"error":")" + code + R"(","message":")" + message + "\"}\n";
}

// The headset, id 12, comes before the microphone, id 5, so the list is not sorted by id. A device
// with two sides gives two entries next to each other, render before capture.
TEST(DevicesListing, ListsEverySideInTheSystemOrderRenderFirst)
{
    SimulatedMachine machine;
    office::furnish(machine.hardware);
    JobOutcome outcome = runDevices(machine, {"devices", "list"});
    EXPECT_EQ(outcome.standardOutput, R"({"ok":true,"devices":[)" + office::headsetRender + "," +
                                          office::headsetCapture + "," + office::speakersRender + "," +
                                          office::microphoneCapture + "," + office::unpluggedRender + "]}\n");
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.standardError, "");
}

TEST(DevicesListing, AnUnreadableDeviceListIsAnEmptyList)
{
    // An array is read in two stages, its size and then its data. Either one failing must give an
    // empty list and status 0, not an error.
    for (platform::SimFaults faults : {platform::SimFaults{.readFails = true}, platform::SimFaults{.sizeFails = true}}) {
        SimulatedMachine machine;
        office::furnish(machine.hardware);
        machine.hardware.setFaults(platform::kAudioObjectSystemObject,
                                   systemAt(platform::kAudioHardwarePropertyDevices), faults);
        JobOutcome outcome = runDevices(machine, {"devices", "list"});
        EXPECT_EQ(outcome.standardOutput, "{\"ok\":true,\"devices\":[]}\n");
        EXPECT_EQ(outcome.exitStatus, 0);
    }
}

// A device that leaves the list right after its name has been read, as one unplugged (or a sink
// unloaded) while a listing reads it: its uid, volume and mute then read as absent.
class VanishingDevice final : public SimAudioHardware {
public:
    explicit VanishingDevice(AudioObjectID device) : device_(device) {}

    platform::OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& ioSize,
                                       void* outData) override
    {
        // The base call comes first so that the name is still delivered in full. Removing the
        // device before it would test an unknown device instead of one that goes halfway.
        const platform::OSStatus status =
            SimAudioHardware::getPropertyData(object, address, qualifierSize, qualifier, ioSize, outData);
        if (object == device_ && address.mSelector == platform::kAudioObjectPropertyName) removeDevice(device_);
        return status;
    }

private:
    // Only a read of this device's name triggers the removal; other devices and other properties
    // pass through unchanged.
    AudioObjectID device_;
};

TEST(DevicesListing, ADeviceThatGoesWhileItIsReadIsNotReportedHalfRead)
{
    constexpr AudioObjectID fleeting = 50;
    const auto furnished = [](SimAudioHardware& hardware) {
        office::furnish(hardware);
        // The device has a name, a uid and both controls, so nothing but its disappearance can
        // keep it out of the results.
        hardware.addDevice({.id = fleeting,
                            .name = "Fleeting",
                            .uid = "fleeting",
                            .outputStreams = 1,
                            .properties = {control(volumeAt(outp), 0.5f), control(muteAt(outp), 0u)}});
    };
    // The list is exactly that of the office devices, without a partial entry for 50. For get and
    // set the answer is the same as for an id that never existed.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"devices", "list"}, R"({"ok":true,"devices":[)" + office::headsetRender + "," + office::headsetCapture + "," +
                                  office::speakersRender + "," + office::microphoneCapture + "," +
                                  office::unpluggedRender + "]}\n"},
        {{"devices", "get", "--id", "50"}, failure("not-found", "No audio device has that id.")},
        {{"devices", "set", "--id", "50", "--mute", "true"}, failure("not-found", "No audio device has that id.")},
    };
    for (const auto& [arguments, line] : cases) {
        VanishingDevice hardware(fleeting);
        furnished(hardware);
        SimulatedMachine machine;
        // Put together by hand because the hardware has to be the vanishing one and not the
        // machine's own, which stays unfurnished here.
        const Platform platform{machine.system, machine.speech, machine.audioFiles, hardware, machine.capture, ""};
        JobOutcome outcome = runJob([&] { AudioDevices::run(platform, Arguments::parse(arguments)); });
        EXPECT_EQ(outcome.standardOutput, line) << arguments[1];
        EXPECT_EQ(outcome.standardError, "") << arguments[1];
    }
}

// The subcommand is matched with its case, so LIST is bad usage. A uid takes precedence over an
// id: speakers with id 12 gives the speakers, and an unknown uid fails even though 12 exists.
// Without a flow, 12 answers with its render side although it has both, while 5 answers with
// capture, the side it has. A uid can also find the unplugged device.
TEST(DevicesListing, DispatchGetAndTheirFailures)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string line;
        int status;
    };
    const std::string usage = failure("bad-usage", "devices needs list, get, set or watch.");
    const std::vector<Case> cases{
        {{"devices"}, usage, 1},
        {{"devices", "status"}, usage, 1},
        {{"devices", "LIST"}, usage, 1},
        {{"devices", "get"}, failure("bad-usage", "devices get needs --id or --uid."), 1},
        {{"devices", "get", "--flow", "render"}, failure("bad-usage", "devices get needs --id or --uid."), 1},
        {{"devices", "set", "--volume", "0.5"}, failure("bad-usage", "devices set needs --id or --uid."), 1},
        {{"devices", "get", "--id", "12"}, okDevice(office::headsetRender), 0},
        {{"devices", "get", "--id", "12", "--flow", "capture"}, okDevice(office::headsetCapture), 0},
        {{"devices", "get", "--id", "5"}, okDevice(office::microphoneCapture), 0},
        {{"devices", "get", "--uid", "speakers", "--id", "12"}, okDevice(office::speakersRender), 0},
        {{"devices", "get", "--uid", "gone"}, okDevice(office::unpluggedRender), 0},
        {{"devices", "get", "--uid", "nobody", "--id", "12"}, failure("not-found", "No audio device has that uid."), 1},
        {{"devices", "get", "--id", "99"}, failure("not-found", "No audio device has that id."), 1},
        {{"devices", "get", "--id", "0"}, failure("not-found", "No audio device has that id."), 1},
        {{"devices", "get", "--id", "5", "--flow", "render"}, failure("not-found", "That device has no render side."), 1},
        {{"devices", "get", "--id", "40"}, failure("not-found", "That device has no capture side."), 1},
        {{"devices", "get", "--id", "30"}, failure("not-found", "That device has no render side."), 1},
        {{"devices", "get", "--id", "31", "--flow", "render"}, failure("not-found", "That device has no render side."), 1},
    };
    for (const Case& c : cases) {
        SimulatedMachine machine;
        office::furnish(machine.hardware);
        JobOutcome outcome = runDevices(machine, c.arguments);
        // Names the failing row by its arguments, since the cases have no names of their own.
        const std::string shown = ::testing::PrintToString(c.arguments);
        EXPECT_EQ(outcome.standardOutput, c.line) << shown;
        EXPECT_EQ(outcome.exitStatus, c.status) << shown;
        EXPECT_EQ(outcome.standardError, "") << shown;
    }
}

}  // namespace
}  // namespace ostrel::testing
