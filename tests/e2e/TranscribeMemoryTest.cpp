#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/CapturedLines.hpp"
#include "support/Files.hpp"
#include "support/ScratchFolder.hpp"
#include "support/Shell.hpp"

namespace ostrel::testing {
namespace {

struct MeasuredRun {
    std::string output;
    std::string error;
    long peakKilobytes = 0;
};

// Runs `transcribe <file>` pinned to one CPU (so every run loads the same one decoder) and takes
// the child's peak resident set from the kernel's accounting of it.
MeasuredRun transcribeMeasured(const ScratchFolder& folder, const std::string& file, const std::string& timeout)
{
    const std::string out = folder.path("out.txt");
    const std::string err = folder.path("err.txt");
    const pid_t child = fork();
    if (child == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        cpu_set_t allowed;
        sched_getaffinity(0, sizeof allowed, &allowed);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        sched_setaffinity(0, sizeof one, &one);
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(outFd, 1);
        dup2(errFd, 2);
        execl(OSTREL_EXECUTABLE, OSTREL_EXECUTABLE, "transcribe", file.c_str(), "--timeout", timeout.c_str(), nullptr);
        _exit(127);
    }
    MeasuredRun run;
    int status = 0;
    rusage usage{};
    if (child > 0 && wait4(child, &status, 0, &usage) == child) run.peakKilobytes = usage.ru_maxrss;
    run.output = readFile(out);
    run.error = readFile(err);
    JobOutcome captured;
    captured.standardOutput = run.output;
    captured.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    captured.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    recordProgramRun(OSTREL_EXECUTABLE, {"transcribe", file, "--timeout", timeout}, captured);
    return run;
}

void writeWav(const std::string& path, std::uint32_t claimedRate, std::uint32_t frames)
{
    std::ofstream file(path, std::ios::binary);
    const auto le32 = [&](std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) file.put(char((value >> shift) & 0xff));
    };
    const auto le16 = [&](std::uint16_t value) {
        file.put(char(value & 0xff));
        file.put(char(value >> 8));
    };
    const std::uint32_t bytes = frames * 2;
    file << "RIFF";
    le32(36 + bytes);
    file << "WAVEfmt ";
    le32(16);
    le16(1);
    le16(1);
    le32(claimedRate);
    le32(claimedRate * 2);
    le16(2);
    le16(16);
    file << "data";
    le32(bytes);
    // Noise: a silent file would be skipped through at reading speed.
    std::vector<char> noise(bytes);
    std::uint32_t state = 1;
    for (char& byte : noise) {
        state = state * 1664525u + 1013904223u;
        byte = char(state >> 24);
    }
    file.write(noise.data(), std::streamsize(noise.size()));
}

// AddressSanitizer holds freed memory back (its quarantine) and pads every allocation, so the
// process's peak says nothing about the program's own bound there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitizerInflatesMemory = true;
#else
constexpr bool sanitizerInflatesMemory = false;
#endif

TEST(TranscribeMemory, LongAndAbsurdlySlowFilesStayWithinABoundAboveTheModel)
{
    if (sanitizerInflatesMemory) GTEST_SKIP() << "AddressSanitizer's quarantine and redzones inflate the peak";
    ScratchFolder folder;
    // Noise, so that the model reads every window of it: silence costs the engine nothing.
    const std::string shortFile = folder.path("short.wav");
    ASSERT_TRUE(runQuietly("sox -n -r 16000 -c 1 -b 16 " + shortFile + " synth 1 whitenoise vol 0.3"));
    const MeasuredRun model = transcribeMeasured(folder, shortFile, "120");
    ASSERT_NE(model.output.find("\"text\":"), std::string::npos) << model.output;
    ASSERT_GT(model.peakKilobytes, 0);

    // Two hours of audio, and 96 KB whose header says 1 Hz: 48000 frames that last 13 hours. The
    // time limit ends both long before their end; until then memory must not follow their length.
    const std::string twoHours = folder.path("two-hours.wav");
    ASSERT_TRUE(runQuietly("sox -n -r 16000 -c 1 -b 16 " + twoHours + " synth 7200 whitenoise vol 0.3"));
    const std::string oneHertz = folder.path("one-hertz.wav");
    writeWav(oneHertz, 1, 48000);
    const long boundKilobytes = 200 * 1024;
    for (const std::string& file : {twoHours, oneHertz}) {
        const MeasuredRun run = transcribeMeasured(folder, file, "8");
        EXPECT_EQ(run.error, "") << file;
        EXPECT_EQ(run.output, "{\"error\":\"timeout\",\"message\":\"Transcription took too long.\"}\n") << file;
        EXPECT_LT(run.peakKilobytes - model.peakKilobytes, boundKilobytes)
            << file << ": " << run.peakKilobytes << " KiB against " << model.peakKilobytes << " KiB for one second";
    }
}

}  // namespace
}  // namespace ostrel::testing
