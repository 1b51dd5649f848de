#include "platform/linux/whisper/ParallelParts.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::platform::whisper {
namespace {

std::atomic<unsigned> partThreads{1};
// Set on the threads running a part: a part that splits its own work does it alone.
thread_local bool insidePart = false;

// Threads kept between calls: a decoder step hands some fifty products of tens of microseconds
// each to them, where starting a thread per product cost as much as the product. A waiting
// helper watches for work for a moment before it sleeps, as the next product usually follows
// within microseconds; a sleeping one costs a wake-up of about as long.
class Helpers {
public:
    // Runs work over [0, count) in `parts` parts, part 0 on the calling thread; false when another
    // thread holds the helpers, for the caller to do the work alone.
    bool run(std::size_t count, std::size_t parts, const std::function<void(std::size_t, std::size_t)>& work)
    {
        const std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        while (threads_.size() + 1 < parts) {
            try {
                threads_.emplace_back([this, index = threads_.size() + 1, seen = generation_.load()] { serve(index, seen); });
            } catch (const std::exception&) {
                // No thread (or no memory for one) to be had: the parts go to those there are.
                break;
            }
        }
        work_ = &work;
        count_ = count;
        parts_ = std::min(parts, threads_.size() + 1);
        // Every helper answers, taking part or not, so that none still reads this call's
        // settings when the next call writes its own.
        remaining_.store(threads_.size());
        generation_.fetch_add(1);
        if (sleepers_.load() > 0) generation_.notify_all();
        insidePart = true;
        work(0, begin(1));
        insidePart = false;
        for (std::size_t left = remaining_.load(); left != 0; left = remaining_.load()) await(remaining_, left);
        return true;
    }

private:
    std::size_t begin(std::size_t part) const { return count_ * part / parts_; }

    [[noreturn]] void serve(std::size_t index, unsigned seen)
    {
        insidePart = true;
        for (;;) {
            await(generation_, seen);
            seen = generation_.load();
            if (index < parts_) (*work_)(begin(index), begin(index + 1));
            if (remaining_.fetch_sub(1) == 1 && sleepers_.load() > 0) remaining_.notify_one();
        }
    }

    // Returns once value differs from old: watched for a moment, then slept on.
    template <typename T>
    void await(std::atomic<T>& value, T old)
    {
        const auto until = std::chrono::steady_clock::now() + watching;
        for (unsigned spin = 1; value.load() == old; ++spin) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            if (spin % 64 != 0 || std::chrono::steady_clock::now() < until) continue;
            // A caller that sees no sleeper wakes none: the count goes up before the last look.
            sleepers_.fetch_add(1);
            value.wait(old);
            sleepers_.fetch_sub(1);
            return;
        }
    }

    static constexpr std::chrono::microseconds watching{200};

    std::mutex mutex_;
    std::vector<std::thread> threads_;
    const std::function<void(std::size_t, std::size_t)>* work_ = nullptr;
    std::size_t count_ = 0;
    std::size_t parts_ = 0;
    std::atomic<std::size_t> remaining_{0};
    std::atomic<unsigned> generation_{0};
    std::atomic<unsigned> sleepers_{0};
};

}  // namespace

void setPartThreads(unsigned threads) { partThreads = std::max(1u, threads); }

void forEachPart(std::size_t count, std::size_t minimumPart, const std::function<void(std::size_t, std::size_t)>& work)
{
    const std::size_t parts = std::min<std::size_t>(partThreads, count / std::max<std::size_t>(1, minimumPart));
    // Never destroyed: its threads wait for work until the process ends.
    static Helpers& helpers = *new Helpers;
    if (parts <= 1 || insidePart || !helpers.run(count, parts, work)) work(0, count);
}

}  // namespace ostrel::platform::whisper
