#pragma once

#include <memory>
#include <semaphore>

namespace ostrel {

// A one-shot wake-up: a counting semaphore that starts at 0 and is never reset.
// A trip before the wait is not lost; extra trips only raise the count.
class Latch {
public:
    static std::shared_ptr<Latch> make() { return std::make_shared<Latch>(); }

    // Callable from any thread, any number of times.
    void trip() { semaphore_.release(); }
    // Blocks the calling thread until the latch has been tripped at least once more than waited.
    void wait() { semaphore_.acquire(); }

private:
    std::counting_semaphore<> semaphore_{0};
};

}  // namespace ostrel
