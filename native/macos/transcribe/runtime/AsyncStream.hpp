#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace ostrel {

// A stream between threads: the producer yields and finally finishes, the consumer takes
// elements in order and gets no value once the stream is finished and empty.
// Unbounded by default: the producer never blocks and elements wait in memory until taken.
// With a capacity, each element weighs what the weight function says, and the producer blocks
// while what waits would weigh more than the capacity; an element alone in the stream is always
// let in, however heavy, so nothing waits for ever.
template <typename Element>
class AsyncStream {
public:
    using Weight = std::function<std::size_t(const Element&)>;

    AsyncStream() = default;
    AsyncStream(std::size_t capacity, Weight weight) : capacity_(capacity), weight_(std::move(weight)) {}

    void yield(Element element)
    {
        const std::size_t weight = weight_ ? weight_(element) : 0;
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [&] { return finished_ || elements_.empty() || waiting_ + weight <= capacity_; });
            if (finished_) return;
            waiting_ += weight;
            elements_.emplace_back(std::move(element), weight);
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
        room_.notify_all();
    }

    // Blocks until an element is there or the stream is finished.
    std::optional<Element> next()
    {
        std::optional<Element> element;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return !elements_.empty() || finished_; });
            if (elements_.empty()) return std::nullopt;
            element = std::move(elements_.front().first);
            waiting_ -= elements_.front().second;
            elements_.pop_front();
        }
        // Every producer waiting looks again: the room made may fit one but not another.
        room_.notify_all();
        return element;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<std::pair<Element, std::size_t>> elements_;
    std::size_t capacity_ = std::numeric_limits<std::size_t>::max();
    Weight weight_;
    std::size_t waiting_ = 0;
    bool finished_ = false;
};

}  // namespace ostrel
