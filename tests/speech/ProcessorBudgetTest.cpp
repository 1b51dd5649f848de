#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "platform/linux/speech/PocketsphinxSpeechRecognition.hpp"
#include "platform/linux/speech/UsableProcessors.hpp"
#include "support/JobRunner.hpp"

namespace ostrel::testing {
namespace {

using platform::cgroupQuotaProcessors;

// The CPUs this test process may run on, lowest first.
std::vector<int> allowedProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

// The decoder limit a recognition made in a child pinned to the given CPUs settles on.
std::string decoderLimitUnder(const std::vector<int>& cpus)
{
    const JobOutcome outcome = runJob([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(3);
        platform::PocketsphinxSpeechRecognition recognition;
        const std::string answer = std::to_string(recognition.decoderLimit());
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
    if (cpus.size() >= 2) {
        EXPECT_EQ(decoderLimitUnder({cpus[0], cpus[1]}), "2");
    }
    // No quota on the test machines' cgroups is tighter than the mask.
    EXPECT_EQ(platform::usableProcessorCount(), cpus.size());
}

TEST(ProcessorBudget, CgroupQuotaReadsAsWholeProcessorsRoundedUp)
{
    const struct {
        const char* cpuMax;
        const char* quota;
        const char* period;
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

}  // namespace
}  // namespace ostrel::testing
