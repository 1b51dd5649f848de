/*
 * Runs the command that sets volume and mute, and checks both what it prints and which writes
 * reach the simulated hardware. The job runs in a forked child whose memory the test cannot see,
 * so each write is turned into a line of text and sent through a pipe. A table of cases then
 * compares output, exit status and the ordered list of writes, refused ones included. A last test
 * covers a device that can no longer be read after a write has been made.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>

#include "DeviceTestMachine.hpp"
#include "devices/AudioDevices.hpp"
#include "devices/VolumeControl.hpp"
#include "support/JobRunner.hpp"

namespace ostrel::testing {
namespace {

using platform::SimWrite;

// Gives one line per write, such as "9 volm/outp/0=0.300000012": object, selector, scope, element
// and value, followed by "refused" if the status was not noErr.
std::string describe(const SimWrite& write)
{
    const auto fourCC = [](std::uint32_t code) {
        // The highest byte comes first. Each shift brings the next byte to the bottom and the
        // conversion to char drops the rest, which yields codes such as volm, mute and outp.
        return std::string{char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
    };
    // The question mark stays for a value that is neither a float nor an unsigned integer.
    char value[32] = "?";
    // Nine significant digits are enough to tell any two floats apart, so 0.3f shows as
    // 0.300000012.
    if (const auto* number = std::get_if<float>(&write.value)) std::snprintf(value, sizeof value, "%.9g", *number);
    if (const auto* flag = std::get_if<std::uint32_t>(&write.value)) std::snprintf(value, sizeof value, "%u", *flag);
    return std::to_string(write.object) + " " + fourCC(write.address.mSelector) + "/" + fourCC(write.address.mScope) +
           "/" + std::to_string(write.address.mElement) + "=" + value + (write.status == platform::noErr ? "" : " refused");
}

struct SetOutcome {
    JobOutcome job;
    std::vector<std::string> writes;
};

// Runs the job in a forked child and brings the child's writes back through a pipe, since the
// child ends without returning.
SetOutcome runWithWrites(SimAudioHardware& hardware, const std::function<void()>& job)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    // Set before the job starts, so that the child inherits both the callback and the write end of
    // the pipe.
    hardware.onWrite([fd = pipeFds[1]](const SimWrite& write) { writeAll(fd, describe(write) + "\n"); });
    // The pipe is read only after the job has ended, so the writes of one job have to fit into the
    // pipe's buffer. The cases here make four short ones at most.
    SetOutcome outcome{runJob(job), {}};
    // The parent's own copy of the write end must be closed first, or the read loop below would
    // wait forever for the end of the data.
    close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(got));
    close(pipeFds[0]);
    // Cuts the text at each newline. Anything after the last newline would be dropped, but every
    // write ends with one.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        outcome.writes.push_back(text.substr(start, end - start));
    }
    return outcome;
}

std::string okDevice(const std::string& entry)
{
    return R"({"ok":true,"device":)" + entry + "}\n";
}

std::string failure(const std::string& code, const std::string& message)
{
    return R"({"error":")" + code + R"(","message":")" + message + "\"}\n";
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // Replaces the first occurrence only. The text must be present: otherwise find returns npos
    // and replace throws std::out_of_range.
    text.replace(text.find(from), from.size(), to);
    return text;
}

// Missing controls are found before anything is written, so asking for volume and mute where there
// is no mute leaves the volume alone. A refusal by the device comes later and undoes nothing: a
// volume already written stays when the mute then fails. One accepting channel is enough for
// success, and the entry shows what the device really has. If channel 1 keeps 0.25 and channel 2
// takes 0.4, the volume reads (0.25 + 0.4) / 2 = 0.325; with 0 on channel 2 it reads 0.125.
TEST(DevicesSet, ChecksEverythingBeforeWritingAndReportsTheEntryAsItReadsAfterwards)
{
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::function<void(SimAudioHardware&)> adjust;
        std::string line;
        std::vector<std::string> writes;
    };
    const auto nothing = [](SimAudioHardware&) {};
    const std::vector<Case> cases{
        {"no control asked, even for an unknown device",
         {"devices", "set", "--id", "99"},
         nothing,
         failure("bad-usage", "devices set needs --volume, --mute or both."),
         {}},
        {"unknown device", {"devices", "set", "--id", "99", "--mute", "true"}, nothing,
         failure("not-found", "No audio device has that id."), {}},
        {"missing side", {"devices", "set", "--id", "5", "--flow", "render", "--mute", "true"}, nothing,
         failure("not-found", "That device has no render side."), {}},
        {"main element only",
         {"devices", "set", "--uid", "speakers", "--volume", "0.3", "--mute", "true"},
         [](SimAudioHardware& hardware) {
             // Channel 1 becomes settable and holds another value, yet the main element alone is
             // written and alone decides the volume reported.
             hardware.setProperty(office::speakers, volumeAt(outp, 1), 0.9f);
             hardware.setSettable(office::speakers, volumeAt(outp, 1), true);
         },
         okDevice(replaced(replaced(office::speakersRender, "\"volume\":0.5", "\"volume\":0.3"), "\"muted\":false",
                           "\"muted\":true")),
         {"9 volm/outp/0=0.300000012", "9 mute/outp/0=1"}},
        {"every settable channel",
         {"devices", "set", "--id", "12", "--volume", "0.6", "--mute", "true"},
         nothing,
         okDevice(replaced(replaced(office::headsetRender, "\"volume\":0.5", "\"volume\":0.6"), "\"muted\":false",
                           "\"muted\":true")),
         {"12 volm/outp/1=0.600000024", "12 volm/outp/2=0.600000024", "12 mute/outp/1=1", "12 mute/outp/2=1"}},
        {"channel 2 alone accepts",
         {"devices", "set", "--id", "12", "--volume", "0.4"},
         [](SimAudioHardware& hardware) { hardware.setFaults(office::headset, volumeAt(outp, 1), {.writeFails = true}); },
         okDevice(replaced(office::headsetRender, "\"volume\":0.5", "\"volume\":0.325")),
         {"12 volm/outp/1=0.400000006 refused", "12 volm/outp/2=0.400000006"}},
        {"read-only channel is not written",
         {"devices", "set", "--id", "12", "--volume", "0"},
         [](SimAudioHardware& hardware) { hardware.setSettable(office::headset, volumeAt(outp, 1), false); },
         okDevice(replaced(office::headsetRender, "\"volume\":0.5", "\"volume\":0.125")),
         {"12 volm/outp/2=0"}},
        {"no volume control", {"devices", "set", "--id", "5", "--volume", "1", "--mute", "false"}, nothing,
         failure("failed", "This device has no volume control."), {}},
        {"no mute control, volume untouched",
         {"devices", "set", "--id", "12", "--flow", "capture", "--volume", "0.5", "--mute", "true"}, nothing,
         failure("failed", "This device has no mute control."), {}},
        {"read-only volume", {"devices", "set", "--id", "12", "--flow", "capture", "--volume", "0.5"}, nothing,
         failure("failed", "The device did not accept the volume."), {}},
        {"refused main volume",
         {"devices", "set", "--id", "9", "--volume", "1"},
         [](SimAudioHardware& hardware) { hardware.setFaults(office::speakers, volumeAt(outp), {.writeFails = true}); },
         failure("failed", "The device did not accept the volume."),
         {"9 volm/outp/0=1 refused"}},
        {"refused mute after the volume",
         {"devices", "set", "--id", "9", "--volume", "1", "--mute", "true"},
         [](SimAudioHardware& hardware) { hardware.setFaults(office::speakers, muteAt(outp), {.writeFails = true}); },
         failure("failed", "The device did not accept the mute."),
         {"9 volm/outp/0=1", "9 mute/outp/0=1 refused"}},
    };
    for (const Case& c : cases) {
        SimulatedMachine machine;
        office::furnish(machine.hardware);
        // Runs after furnishing, so a case can alter the devices, and before the job, so the child
        // starts with the altered state.
        c.adjust(machine.hardware);
        SetOutcome outcome = runWithWrites(machine.hardware, [&] {
            AudioDevices::run(machine.platform(), Arguments::parse(c.arguments));
        });
        EXPECT_EQ(outcome.job.standardOutput, c.line) << c.name;
        // The expected status follows from the expected line: 0 for a result that begins with
        // "ok", 1 for an error.
        EXPECT_EQ(outcome.job.exitStatus, c.line.starts_with("{\"ok\"") ? 0 : 1) << c.name;
        EXPECT_EQ(outcome.job.standardError, "") << c.name;
        EXPECT_EQ(outcome.writes, c.writes) << c.name;
    }
}

// Speakers whose name can no longer be read once a control has been written.
class VanishingSpeakers final : public SimAudioHardware {
public:
    platform::OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                                       const void* data) override
    {
        platform::OSStatus status =
            SimAudioHardware::setPropertyData(object, address, qualifierSize, qualifier, dataSize, data);
        // Comes after the base call, so the write itself goes through as usual. The device stays
        // in the list with its uid and controls; losing the name is enough to make it unreadable.
        removeProperty(object, systemAt(platform::kAudioObjectPropertyName));
        return status;
    }
};

// Calls set directly with a volume and no mute. The write is made and stays, but the entry cannot
// be read back for the answer, so the command ends with an error and status 1.
TEST(DevicesSet, ADeviceThatCannotBeReadAfterTheWritesIsNoLongerPresent)
{
    VanishingSpeakers hardware;
    office::furnish(hardware);
    SetOutcome outcome = runWithWrites(hardware, [&] {
        AudioDevices::set(hardware, office::speakers, std::nullopt, 0.2f, std::nullopt);
    });
    EXPECT_EQ(outcome.job.standardOutput, failure("not-found", "That device is no longer present."));
    EXPECT_EQ(outcome.job.exitStatus, 1);
    EXPECT_EQ(outcome.writes, std::vector<std::string>{"9 volm/outp/0=0.200000003"});
}

}  // namespace
}  // namespace ostrel::testing
