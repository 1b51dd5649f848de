#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/linux/whisper/ParallelParts.hpp"

namespace ostrel::testing {
namespace {

using platform::whisper::forEachPart;
using platform::whisper::setPartThreads;

struct Split {
    unsigned threads;
    std::size_t count, minimumPart, expectedThreads;
};

// The kept helpers serve calls of any size one after another, including fewer parts than there
// are helpers (those helpers must stay out of the call) and more threads than before.
TEST(ParallelParts, EveryIndexIsDoneOnceOnAsManyThreadsAsThePartsAllow)
{
    const Split splits[] = {{1, 1000, 1, 1}, {2, 1000, 64, 2}, {4, 1000, 64, 4}, {4, 100, 50, 2},
                            {4, 0, 1, 1},    {4, 5, 64, 1},    {3, 7, 1, 3},     {6, 6000, 1, 6}};
    for (int round = 0; round < 20; ++round)
        for (const Split& split : splits) {
            setPartThreads(split.threads);
            std::vector<std::atomic<int>> done(split.count);
            std::mutex mutex;
            std::set<std::thread::id> threads;
            forEachPart(split.count, split.minimumPart, [&](std::size_t first, std::size_t end) {
                for (std::size_t i = first; i < end; ++i) ++done[i];
                const std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            });
            for (std::size_t i = 0; i < split.count; ++i)
                ASSERT_EQ(done[i].load(), 1) << "index " << i << " of " << split.count << " on " << split.threads;
            EXPECT_EQ(threads.size(), split.expectedThreads) << split.count << " on " << split.threads;
        }
    setPartThreads(1);
}

// A part that splits its own work does it on its own thread, and callers that find the helpers
// busy do theirs alone: neither waits for the other.
TEST(ParallelParts, NestedAndConcurrentCallsAllFinishWithEveryIndexDone)
{
    setPartThreads(3);
    const auto sumOfParts = [](std::size_t count) {
        std::atomic<std::size_t> sum{0};
        forEachPart(count, 1, [&](std::size_t first, std::size_t end) {
            for (std::size_t i = first; i < end; ++i)
                forEachPart(4, 1, [&](std::size_t a, std::size_t b) { sum += (b - a) * (i + 1); });
        });
        return sum.load();
    };
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int caller = 0; caller < 3; ++caller)
        callers.emplace_back([&] {
            for (int round = 0; round < 300; ++round)
                if (sumOfParts(30) != 4 * 30 * 31 / 2) ++wrong;
        });
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
    setPartThreads(1);
}

}  // namespace
}  // namespace ostrel::testing
