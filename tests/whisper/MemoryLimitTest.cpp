#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>

#include "SyntheticModel.hpp"
#include "platform/linux/whisper/WhisperNetwork.hpp"

namespace ostrel::testing {
namespace {

using platform::whisper::logMelSpectrogram;
using platform::whisper::WhisperNetwork;

enum Outcome { transcribed = 0, refusedToOpen = 3, outOfMemory = 4 };

constexpr const char* limitVariable = "OSTREL_TEST_WHISPER_LIMIT_MB";

// The measured run: this program started afresh with the address space capped, so that the matrix
// library is loaded and starts its threads under the cap, as in a real process.
[[noreturn]] void runCapped(const char* folder, rlim_t megabytes)
{
    const struct rlimit cap = {megabytes << 20, megabytes << 20};
    setrlimit(RLIMIT_AS, &cap);
    try {
        const auto network = WhisperNetwork::open(folder, 2);
        if (!network) _exit(refusedToOpen);
        const std::vector<float> samples(480000, 0.01f);
        const auto audio = network->encode(logMelSpectrogram(samples, network->dimensions().melBins));
        const auto state = network->startDecoding(audio, 1);
        state->advance(std::vector<int>{50258, 50259, 50359, 50363}, 4);
        _exit(transcribed);
    } catch (const std::bad_alloc&) {
        _exit(outOfMemory);
    }
}

// Before the tests start: the program run by runUnderLimit does only the capped run.
[[maybe_unused]] const bool cappedRun = [] {
    const char* megabytes = std::getenv(limitVariable);
    const char* folder = std::getenv("OSTREL_TEST_WHISPER_TINY");
    if (megabytes != nullptr) {
        if (folder == nullptr) _exit(refusedToOpen);
        runCapped(folder, rlim_t(std::strtoull(megabytes, nullptr, 10)));
    }
    return false;
}();

int runUnderLimit(rlim_t megabytes)
{
    const pid_t child = fork();
    if (child == 0) {
        setenv(limitVariable, std::to_string(megabytes).c_str(), 1);
        char* const arguments[] = {const_cast<char*>("whisper_tests"), nullptr};
        execv("/proc/self/exe", arguments);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// AddressSanitizer maps terabytes of shadow memory, so no address-space cap leaves it room to run.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitizerNeedsTheAddressSpace = true;
#else
constexpr bool sanitizerNeedsTheAddressSpace = false;
#endif

TEST(WhisperMemoryLimit, TooLittleAddressSpaceEndsInBadAllocNeverAnAbort)
{
    if (sanitizerNeedsTheAddressSpace) GTEST_SKIP() << "AddressSanitizer cannot run under an address-space cap";
    tinyModelFolder();
    bool sawOutOfMemory = false;
    for (const rlim_t megabytes : {20, 100, 200, 300, 400, 500, 600, 700, 800}) {
        SCOPED_TRACE(megabytes);
        const int outcome = runUnderLimit(megabytes);
        EXPECT_TRUE(outcome == transcribed || outcome == outOfMemory) << outcome;
        sawOutOfMemory = sawOutOfMemory || outcome == outOfMemory;
    }
    EXPECT_TRUE(sawOutOfMemory) << "no limit ended in std::bad_alloc";
    EXPECT_EQ(runUnderLimit(4096), transcribed);
}

}  // namespace
}  // namespace ostrel::testing
