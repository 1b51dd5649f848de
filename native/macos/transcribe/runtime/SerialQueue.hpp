#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ostrel {

// A serial dispatch queue: one worker thread runs submitted work items one at a time,
// in submission order. Destroying the queue finishes the queued work, then joins the worker.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    // Queues the work and returns at once.
    void async(std::function<void()> work);
    // Queues the work and waits until it has run. Must not be called from the queue itself.
    void sync(const std::function<void()>& work);
    // True on the queue's own worker thread.
    bool isCurrent() const;

private:
    void run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    bool closing_ = false;
    std::thread worker_;
};

}  // namespace ostrel
