#include "runtime/SignalSource.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <vector>

#include "runtime/StackThread.hpp"

namespace ostrel {

namespace {

// Signal handlers may only do async-signal-safe work, so the handler just writes the signal
// number into a pipe; one dispatcher thread reads it and runs the registered handlers.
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
        if (pipe_[1] < 0) return std::nullopt;
        std::lock_guard lock(mutex_);
        Observed& observed = observed_[signalNumber];
        if (observed.handlers.empty()) {
            struct sigaction action {};
            action.sa_handler = &SignalDispatcher::onSignal;
            sigemptyset(&action.sa_mask);
            // Restarting keeps libraries that do not expect EINTR working while a signal is observed.
            action.sa_flags = SA_RESTART;
            if (sigaction(signalNumber, &action, &observed.previous) != 0) return std::nullopt;
        }
        const std::uint64_t key = nextKey_++;
        observed.handlers.emplace(key, std::move(handler));
        return key;
    }

    // The last handler of a signal gone, the signal gets back the disposition it had before.
    void forget(int signalNumber, std::uint64_t key)
    {
        std::lock_guard lock(mutex_);
        Observed& observed = observed_[signalNumber];
        observed.handlers.erase(key);
        if (observed.handlers.empty()) sigaction(signalNumber, &observed.previous, nullptr);
    }

private:
    SignalDispatcher()
    {
        if (pipe2(pipe_, O_CLOEXEC) != 0) {
            pipe_[0] = pipe_[1] = -1;
            return;
        }
        // A full pipe already holds a pending wake-up; the handler must never block.
        fcntl(pipe_[1], F_SETFL, fcntl(pipe_[1], F_GETFL) | O_NONBLOCK);
        writeEnd_ = pipe_[1];
        if (!startDetachedThread(256 * 1024, [this] { dispatch(); })) {
            close(pipe_[0]);
            close(pipe_[1]);
            pipe_[0] = pipe_[1] = -1;
            writeEnd_ = -1;
        }
    }

    static void onSignal(int signalNumber)
    {
        const int savedErrno = errno;
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        while (write(writeEnd_, &byte, 1) < 0 && errno == EINTR) {
        }
        errno = savedErrno;
    }

    void dispatch()
    {
        unsigned char byte = 0;
        for (;;) {
            const ssize_t count = read(pipe_[0], &byte, 1);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return;
            std::vector<std::function<void()>> handlers;
            {
                std::lock_guard lock(mutex_);
                for (const auto& [key, handler] : observed_[byte].handlers) handlers.push_back(handler);
            }
            for (const auto& handler : handlers) handler();
        }
    }

    // Lock-free, so reading it in the signal handler is safe.
    static inline std::atomic<int> writeEnd_{-1};
    int pipe_[2] = {-1, -1};
    struct Observed {
        std::map<std::uint64_t, std::function<void()>> handlers;  // in the order they were made
        struct sigaction previous {};
    };

    std::mutex mutex_;
    std::map<int, Observed> observed_;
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

std::shared_ptr<SignalSource> SignalSource::make(int signalNumber, std::function<void()> handler)
{
    const auto key = SignalDispatcher::shared().observe(signalNumber, std::move(handler));
    if (!key) return nullptr;
    return std::make_shared<DispatchedSignalSource>(signalNumber, *key);
}

}  // namespace ostrel
