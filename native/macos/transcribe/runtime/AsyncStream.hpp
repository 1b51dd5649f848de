#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace ostrel {

// An unbounded stream between threads: the producer yields and finally finishes, the consumer
// takes elements in order and gets no value once the stream is finished and empty.
// The producer never blocks; elements wait in memory until they are taken.
template <typename Element>
class AsyncStream {
public:
    void yield(Element element)
    {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            elements_.push_back(std::move(element));
        }
        ready_.notify_one();
    }

    void finish()
    {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        ready_.notify_all();
    }

    // Blocks until an element is there or the stream is finished.
    std::optional<Element> next()
    {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !elements_.empty() || finished_; });
        if (elements_.empty()) return std::nullopt;
        Element element = std::move(elements_.front());
        elements_.pop_front();
        return element;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Element> elements_;
    bool finished_ = false;
};

}  // namespace ostrel
