/*
 * Checks how many decoders a recognition allows itself, from the processors and the memory it may
 * use. The parsing of quotas and limits is tested on plain strings and numbers, without touching
 * the system. Where a real limit is needed, it is set in a child started by runJob, so the test
 * process keeps its own affinity and memory limits. Such a child answers on standard output and
 * reports a failed step by its exit status, which the parent compares with 0.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "SpeechFixtures.hpp"
#include "platform/linux/speech/DecoderMemory.hpp"
#include "platform/linux/speech/PocketsphinxModel.hpp"
#include "platform/linux/speech/PocketsphinxSpeechRecognition.hpp"
#include "platform/linux/speech/UsableMemory.hpp"
#include "platform/linux/speech/UsableProcessors.hpp"
#include "support/JobRunner.hpp"
#include "support/Librivox.hpp"
#include "support/ScratchFolder.hpp"
#include "support/Shell.hpp"
#include "support/Text.hpp"
#include "support/TranscriptionTimeLimit.hpp"
#include "support/WordErrors.hpp"

namespace ostrel::testing {
namespace {

using platform::cgroupQuotaProcessors;
using platform::MemoryHeadroom;

// Of a 64-bit type, so that products such as 64 * 1024 * mebibyte, which is 2 to the power of 36,
// do not overflow int.
constexpr std::uint64_t mebibyte = 1 << 20;

// The CPUs this test process may run on, lowest first.
std::vector<int> allowedProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    // Process 0 means the caller. On failure the list stays empty, which the affinity test takes
    // as a reason to stop.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

// The decoder limit a recognition made in a child pinned to the given CPUs settles on.
std::string decoderLimitUnder(const std::vector<int>& cpus)
{
    // The mask is narrowed in the child only. It is set before the recognition is constructed,
    // since that is the mask the limit has to follow.
    const JobOutcome outcome = runJob([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) CPU_SET(cpu, &set);
        // _exit leaves without running the exit handlers and buffers inherited from the test
        // process. Status 3 then shows that the limit could not be set.
        if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(3);
        platform::PocketsphinxSpeechRecognition recognition;
        const std::string answer = std::to_string(recognition.decoderLimit());
        // Descriptor 1 is the child's standard output, which comes back as outcome.standardOutput.
        // The number travels as text, so callers compare with "1" or "2".
        writeAll(1, answer);
    });
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.standardError, "");
    return outcome.standardOutput;
}

TEST(ProcessorBudget, DecoderPoolFollowsTheAffinityMask)
{
    const std::vector<int> cpus = allowedProcessors();
    ASSERT_FALSE(cpus.empty());
    EXPECT_EQ(decoderLimitUnder({cpus.front()}), "1");
    // A machine that grants one CPU can only show the first case.
    if (cpus.size() >= 2) {
        EXPECT_EQ(decoderLimitUnder({cpus[0], cpus[1]}), "2");
    }
    // No quota on the test machines' cgroups is tighter than the mask.
    EXPECT_EQ(platform::usableProcessorCount(), cpus.size());
}

TEST(ProcessorBudget, CgroupQuotaReadsAsWholeProcessorsRoundedUp)
{
    const struct {
        // The form with quota and period in one line, as cgroup v2 has it. The next two fields are
        // the separate files of v1, where -1 stands for no quota.
        const char* cpuMax;
        const char* quota;
        const char* period;
        // Rounded up, so a part of a processor counts as one: 150000 / 100000 is 1.5 and gives 2,
        // 50000 / 100000 gives 1. No value means no limit, also for unreadable text and a period
        // of 0, by which nothing can be divided.
        std::optional<unsigned> processors;
    } cases[] = {
        {"200000 100000\n", "", "", 2},
        {"150000 100000\n", "", "", 2},
        {"50000 100000\n", "", "", 1},
        {"max 100000\n", "", "", std::nullopt},
        {"", "300000\n", "100000\n", 3},
        {"", "-1\n", "100000\n", std::nullopt},
        {"", "", "", std::nullopt},
        {"garbage", "", "", std::nullopt},
        {"100000 0", "", "", std::nullopt},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(cgroupQuotaProcessors(entry.cpuMax, entry.quota, entry.period), entry.processors)
            << entry.cpuMax << "|" << entry.quota;
    }
}

TEST(ProcessorBudget, MemoryLimitsReadAsTheHeadroomTheyLeave)
{
    EXPECT_EQ(platform::availableInMeminfo("MemTotal:       32000000 kB\nMemFree:  100 kB\nMemAvailable:\t21652372 kB\n"),
              21652372ull * 1024);
    // MemFree does not stand in for a missing MemAvailable: the answer is then unknown.
    EXPECT_EQ(platform::availableInMeminfo("MemTotal:       32000000 kB\nMemFree:  100 kB\n"), std::nullopt);
    EXPECT_EQ(platform::availableInMeminfo(""), std::nullopt);
    const struct {
        const char* limit;
        const char* usage;
        // Limit less usage: 1073741824 - 268435456 = 805306368. Usage above the limit gives 0 and
        // does not wrap around to a huge unsigned number. If either side is missing there is no
        // value.
        std::optional<std::uint64_t> headroom;
    } cases[] = {
        {"1073741824\n", "268435456\n", 805306368},
        {"max\n", "268435456\n", std::nullopt},
        {"268435456\n", "300000000\n", 0},
        {"1073741824\n", "", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(platform::cgroupMemoryHeadroom(entry.limit, entry.usage), entry.headroom) << entry.limit << "|" << entry.usage;
    }
}

TEST(ProcessorBudget, DecodersAreCappedByTheTightestMemoryLimit)
{
    const auto files = platform::modelFilesIn(platform::PocketsphinxSpeechRecognition::defaultModelRoot);
    ASSERT_TRUE(files);
    const std::uint64_t modelBytes = platform::modelFileBytes(*files);
    // The caps expected below depend on a model of real size; with a tiny one, 13 decoders might
    // fit anywhere.
    EXPECT_GT(modelBytes, 30 * mebibyte);
    // An empty headroom means that no limit is known, so the 13 asked for are granted.
    EXPECT_EQ(platform::decodersThatFit({}, modelBytes, 13), 13u);
    EXPECT_EQ(platform::decodersThatFit({64 * 1024 * mebibyte, 64 * 1024 * mebibyte, 64 * 1024 * mebibyte}, modelBytes, 13), 13u);
    // Even with no room at all a file gets its one decoder.
    EXPECT_EQ(platform::decodersThatFit({0, std::nullopt, std::nullopt}, modelBytes, 13), 1u);
    // Each kind of limit caps on its own, and more room never means fewer decoders.
    for (const auto limited : {&MemoryHeadroom::resident, &MemoryHeadroom::addressSpace, &MemoryHeadroom::data}) {
        unsigned previous = 1;
        for (std::uint64_t room = 128 * mebibyte; room <= 1024 * mebibyte; room += 128 * mebibyte) {
            MemoryHeadroom headroom;
            // Sets the one limit under test through the member pointer; the other two stay unknown
            // and cannot be what caps.
            headroom.*limited = room;
            const unsigned decoders = platform::decodersThatFit(headroom, modelBytes, 13);
            EXPECT_GE(decoders, previous);
            EXPECT_LE(decoders, 13u);
            previous = decoders;
        }
        // The last round had 1024 MiB. Without this, a function that answered 1 every time would
        // pass the loop.
        EXPECT_GT(previous, 1u);
        MemoryHeadroom half;
        half.*limited = 512 * mebibyte;
        EXPECT_LT(platform::decodersThatFit(half, modelBytes, 13), 13u)
            << "half a gigabyte cannot hold 13 decoders of a model this size";
    }
}

std::uint64_t dataBytesNow()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // VmData: is seven characters long. stoull skips the blanks after it and stops before the
        // unit, and the factor turns kB into bytes.
        if (line.rfind("VmData:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

TEST(ProcessorBudget, PoolShortOfMemoryLoadsFewerDecodersAndStillTranscribes)
{
    ScratchFolder folder;
    const std::string longFile = folder.path("long.wav");
    // Given several inputs and one output, sox joins them in order. The reference words are
    // gathered in the same order, three rounds of all the clips.
    std::string command = "sox";
    std::vector<std::string> reference;
    for (int round = 0; round < 3; ++round) {
        for (const std::string& clip : librivoxClips()) {
            command += " " + librivoxPath(clip);
            for (const std::string& word : wordsOf(librivoxReference(clip))) reference.push_back(word);
        }
    }
    ASSERT_TRUE(runQuietly(command + " " + longFile));
    // Room for the job and about three decoders: eight, one per piece of the 89 s, would need
    // over a gigabyte, and the engine ends the process when an allocation fails.
    const JobOutcome outcome = runJob([&] {
        // Evaluated in the child, so the 640 MiB come on top of what the process already holds
        // there. Only the soft limit is lowered.
        const rlimit limit{dataBytesNow() + 640 * mebibyte, RLIM_INFINITY};
        if (setrlimit(RLIMIT_DATA, &limit) != 0) _exit(3);
        // Eight are asked for outright, so a smaller pool can only come from the memory limit and
        // not from the number of CPUs.
        platform::PocketsphinxSpeechRecognition recognition(platform::PocketsphinxSpeechRecognition::defaultModelRoot, 8);
        const Transcript transcript = transcribeFile(recognition, longFile, presetSettings());
        // A status of its own tells an analysis that failed from a limit that could not be set.
        if (!transcript.analyzed) _exit(4);
        writeAll(1, transcript.text());
    }, {.timeout = generousWait});
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.standardError, "");
    // A wide bound: up to half the reference words may be wrong. It shows that the whole recording
    // was worked through, not how well.
    EXPECT_LE(wordErrors(reference, wordsOf(outcome.standardOutput)).errors, reference.size() / 2) << outcome.standardOutput;
}

}  // namespace
}  // namespace ostrel::testing
