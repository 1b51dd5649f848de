/*
 * Forks a child that points PulseAudio at a socket path where no server is expected, builds a
 * session, capture and hardware on top of it, and asks each for something that needs a server. The
 * child reports through its exit status alone, and whatever it prints goes to a temporary file.
 * The parent reaps the child first, then checks the status, and last reads the file, which must be
 * empty.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/linux/pulse/PulseAudioCapture.hpp"
#include "platform/linux/pulse/PulseAudioHardware.hpp"
#include "platform/linux/pulse/PulseSession.hpp"
#include "runtime/SerialQueue.hpp"
#include "support/Files.hpp"

namespace ostrel::platform {
namespace {

// In a child, so the server address it sets stays its own; its standard error goes to a file.
TEST(PulseUnreachable, EveryCallAnswersAnErrorAndNothingIsPrinted)
{
    const auto log = std::filesystem::temp_directory_path() / ("ostrel-pulse-stderr-" + std::to_string(getpid()));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int file = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, 2);
        // Set before the session exists, so that it cannot find the machine's real server whenever
        // it looks for one.
        setenv("PULSE_SERVER", "unix:/nonexistent/ostrel/native", 1);
        pulse::PulseSession session;
        PulseAudioCapture capture(session);
        PulseAudioHardware hardware(session, capture);
        SerialQueue queue("org.ostrel.test.unreachable");
        const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
        std::uint32_t size = 0;
        AudioObjectID tap = 0;
        const auto listener = std::make_shared<const std::function<void()>>([] {});
        // The chain stops at the first wrong answer, so status 3 tells that some call succeeded
        // but not which.
        const bool answered =
            !session.isConnected() && !hardware.hasProperty(kAudioObjectSystemObject, devices) &&
            hardware.getPropertyDataSize(kAudioObjectSystemObject, devices, 0, nullptr, size) != noErr &&
            capture.createProcessTap(TapDescription::monoGlobalTapButExcludeProcesses({}), tap) != noErr &&
            hardware.addPropertyListenerBlock(kAudioObjectSystemObject, devices, queue, listener) != noErr;
        // Leaves without running destructors or the exit handlers inherited from the parent's test
        // program.
        _exit(answered ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a call succeeded without a server";
    const std::string printed = testing::readFile(log);
    std::filesystem::remove(log);
    EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace ostrel::platform
