#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ostrel {

// A serial dispatch queue: one worker thread runs submitted work items one at a time,
// in submission order. Destroying the queue lets the queued work finish; from outside the queue it
// also waits for the worker, while a queue destroyed by its own work lets the worker end on its own.
// A queue whose worker could not start runs nothing: check started() before giving it work.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    // False when the worker thread could not be started.
    bool started() const { return worker_.joinable(); }

    // Queues the work and returns at once.
    void async(std::function<void()> work);
    // Queues the work and waits until it has run. Must not be called from the queue itself.
    void sync(const std::function<void()>& work);
    // True on the queue's own worker thread.
    bool isCurrent() const;

private:
    // Shared with the worker so that it outlives a queue destroyed from its own work.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> work;
        bool closing = false;
    };
    static void run(const std::shared_ptr<State>& state);

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread worker_;
};

}  // namespace ostrel
