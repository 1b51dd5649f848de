#include "runtime/SerialQueue.hpp"

#include <system_error>

namespace ostrel {

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>())
{
    try {
        worker_ = std::thread([state = state_] { run(state); });
    } catch (const std::system_error&) {
        // Reported through started(); the caller decides how its job ends.
    }
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
    }
    state_->wake.notify_one();
    if (!started()) return;
    if (isCurrent())
        worker_.detach();
    else
        worker_.join();
}

void SerialQueue::async(std::function<void()> work)
{
    // Notified under the lock: once it is released the work may run and destroy this queue.
    std::lock_guard lock(state_->mutex);
    state_->work.push_back(std::move(work));
    state_->wake.notify_one();
}

void SerialQueue::sync(const std::function<void()>& work)
{
    // Waiting on our own worker would never return; on the queue the work is already serial.
    if (isCurrent()) {
        work();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    async([&] {
        work();
        std::lock_guard lock(doneMutex);
        done = true;
        doneSignal.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
}

bool SerialQueue::isCurrent() const
{
    return std::this_thread::get_id() == worker_.get_id();
}

void SerialQueue::run(const std::shared_ptr<State>& state)
{
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return !state->work.empty() || state->closing; });
        if (state->work.empty()) return;
        std::function<void()> next = std::move(state->work.front());
        state->work.pop_front();
        lock.unlock();
        next();
        lock.lock();
    }
}

}  // namespace ostrel
