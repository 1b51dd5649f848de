#include "runtime/SignalSource.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/StackThread.hpp"

namespace ostrel {

namespace {

sigset_t stopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

bool isStopSignal(int signalNumber)
{
    const sigset_t stops = stopSignals();
    return sigismember(&stops, signalNumber) == 1;
}

// A stop signal no source observes gets the disposition it would have had unblocked: the signal is
// sent again to this thread with the block lifted here, so a default action ends the process by
// that signal and an inherited "ignore" drops it.
void applyDisposition(int signalNumber)
{
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    pthread_kill(pthread_self(), signalNumber);
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

class SignalDispatcher {
public:
    static SignalDispatcher& shared()
    {
        static SignalDispatcher* dispatcher = new SignalDispatcher;  // lives until the process ends
        return *dispatcher;
    }

    // Registers the handler and returns its key, or no value when the signal cannot be observed.
    std::optional<std::uint64_t> observe(int signalNumber, std::function<void()> handler)
    {
        if (!running_ || !isStopSignal(signalNumber)) return std::nullopt;
        std::lock_guard lock(mutex_);
        const std::uint64_t key = nextKey_++;
        handlers_[signalNumber].emplace(key, std::move(handler));
        return key;
    }

    void forget(int signalNumber, std::uint64_t key)
    {
        std::lock_guard lock(mutex_);
        handlers_[signalNumber].erase(key);
    }

private:
    // The block is set before the dispatcher starts: from then on no thread but the dispatcher's
    // wait can take a stop signal, and threads started later inherit the block.
    SignalDispatcher()
    {
        const sigset_t stops = stopSignals();
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        running_ = startDetachedThread(256 * 1024, [this] { dispatch(); });
        if (!running_) pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    }

    // The helper thread blocks every process-wide signal, the stop signals with them, as waiting
    // for them synchronously requires.
    void dispatch()
    {
        const sigset_t stops = stopSignals();
        for (;;) {
            const int signalNumber = sigwaitinfo(&stops, nullptr);
            if (signalNumber < 0) continue;  // interrupted
            std::vector<std::function<void()>> handlers;
            {
                std::lock_guard lock(mutex_);
                for (const auto& [key, handler] : handlers_[signalNumber]) handlers.push_back(handler);
            }
            if (handlers.empty()) applyDisposition(signalNumber);
            for (const auto& handler : handlers) handler();
        }
    }

    bool running_ = false;
    std::mutex mutex_;
    std::map<int, std::map<std::uint64_t, std::function<void()>>> handlers_;  // in the order they were made
    std::uint64_t nextKey_ = 0;
};

class DispatchedSignalSource final : public SignalSource {
public:
    DispatchedSignalSource(int signalNumber, std::uint64_t key) : signalNumber_(signalNumber), key_(key) {}
    ~DispatchedSignalSource() override { SignalDispatcher::shared().forget(signalNumber_, key_); }

private:
    int signalNumber_;
    std::uint64_t key_;
};

}  // namespace

void takeStopSignals()
{
    SignalDispatcher::shared();
}

std::shared_ptr<SignalSource> SignalSource::make(int signalNumber, std::function<void()> handler)
{
    const auto key = SignalDispatcher::shared().observe(signalNumber, std::move(handler));
    if (!key) return nullptr;
    return std::make_shared<DispatchedSignalSource>(signalNumber, *key);
}

}  // namespace ostrel
