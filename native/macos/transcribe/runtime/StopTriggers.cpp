#include "runtime/StopTriggers.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/StackThread.hpp"

namespace ostrel {

void SystemAudio::drainStandardInput()
{
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
        if (count > 0) continue;
        if (count == 0) return;
        if (errno != EINTR && errno != EAGAIN) return;
    }
}

void armStopTriggers(const std::shared_ptr<Latch>& latch, std::vector<std::shared_ptr<SignalSource>>& keepAlive)
{
    startDetachedThread(oneMebibyte, [latch] {
        SystemAudio::drainStandardInput();
        latch->trip();
    });
    for (int signalNumber : {SIGTERM, SIGINT})
        keepAlive.push_back(SignalSource::make(signalNumber, [latch] { latch->trip(); }));
}

}  // namespace ostrel
