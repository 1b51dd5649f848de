/*
 * Turns the end of standard input, SIGTERM and SIGINT into trips of one latch, so that a job can
 * wait in a single place for whichever comes first.
 */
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

bool armStopTriggers(const std::shared_ptr<Latch>& latch, std::vector<std::shared_ptr<SignalSource>>& keepAlive)
{
    const bool reading = startDetachedThread(oneMebibyte, [latch] {
        SystemAudio::drainStandardInput();
        latch->trip();
    });
    // A false return undoes nothing: a reader already started keeps draining, and sources already
    // made stay in keepAlive.
    if (!reading) return false;
    for (int signalNumber : {SIGTERM, SIGINT}) {
        std::shared_ptr<SignalSource> source = SignalSource::make(signalNumber, [latch] { latch->trip(); });
        if (!source) return false;
        keepAlive.push_back(std::move(source));
    }
    return true;
}

}  // namespace ostrel
