#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ostrel {

// A one-shot wake-up: a counting semaphore that starts at 0 and is never reset.
// A trip before the wait is not lost; extra trips only raise the count.
//
// Built on a mutex and a condition variable rather than a futex-based semaphore, so that a
// thread blocked in wait stays in a call that thread sanitizers and signal delivery know about.
class Latch {
public:
    static std::shared_ptr<Latch> make() { return std::make_shared<Latch>(); }

    // Callable from any thread, any number of times. Notifies under the lock: a waiter may
    // destroy the latch as soon as it wakes.
    void trip()
    {
        std::lock_guard lock(mutex_);
        ++count_;
        tripped_.notify_one();
    }

    // Blocks the calling thread until the latch has been tripped at least once more than waited.
    void wait()
    {
        std::unique_lock lock(mutex_);
        tripped_.wait(lock, [this] { return count_ > 0; });
        --count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable tripped_;
    std::uint64_t count_ = 0;
};

}  // namespace ostrel
