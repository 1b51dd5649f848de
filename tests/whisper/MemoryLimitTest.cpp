#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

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
    // A library that retries for ever under the cap ends here, as an outcome no case accepts.
    alarm(60);
    try {
        // More threads than any limit below holds the matrix buffers of: the network runs on fewer.
        const auto network = WhisperNetwork::open(folder, 64);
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

// The sanitizers map terabytes of shadow memory, so no address-space cap leaves them room to run.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitizerNeedsTheAddressSpace = true;
#else
constexpr bool sanitizerNeedsTheAddressSpace = false;
#endif

TEST(WhisperMemoryLimit, ALimitThatHoldsTheModelAndOneThreadRunsItOtherwiseBadAllocNeverAnAbort)
{
    if (sanitizerNeedsTheAddressSpace) GTEST_SKIP() << "a sanitizer cannot run under an address-space cap";
    tinyModelFolder();
    // Below the model and one thread's buffers nothing can run; from a gigabyte it must, on as
    // many of the 64 threads asked for as fit; in between either, by the libraries' sizes.
    const struct {
        rlim_t megabytes;
        std::vector<int> outcomes;
    } cases[] = {
        {20, {outOfMemory}},
        {100, {outOfMemory}},
        {200, {outOfMemory}},
        {300, {transcribed, outOfMemory}},
        {500, {transcribed, outOfMemory}},
        {800, {transcribed, outOfMemory}},
        {1024, {transcribed}},
        {2048, {transcribed}},
        {4096, {transcribed}},
    };
    for (const auto& limit : cases) {
        SCOPED_TRACE(std::to_string(limit.megabytes) + " MB");
        const int outcome = runUnderLimit(limit.megabytes);
        EXPECT_NE(std::find(limit.outcomes.begin(), limit.outcomes.end(), outcome), limit.outcomes.end()) << outcome;
    }
}

// Every few megabytes across the limits that hold the model and some but not all of the buffers
// and thread arenas: where the caller's buffer alone fit, a thread started to count the startable
// ones took the room it needed, and OpenBLAS retried its allocation for ever.
TEST(WhisperMemoryLimit, NoLimitBetweenTooSmallAndEnoughLeavesTheNetworkWaiting)
{
    if (sanitizerNeedsTheAddressSpace) GTEST_SKIP() << "a sanitizer cannot run under an address-space cap";
    tinyModelFolder();
    for (rlim_t megabytes = 200; megabytes <= 700; megabytes += 6) {
        SCOPED_TRACE(std::to_string(megabytes) + " MB");
        const int outcome = runUnderLimit(megabytes);
        EXPECT_TRUE(outcome == transcribed || outcome == outOfMemory) << outcome;
    }
}

}  // namespace
}  // namespace ostrel::testing
