#pragma once

#include <functional>
#include <memory>

namespace ostrel {

// The stop signals, SIGTERM and SIGINT, are never delivered to a thread asynchronously: every
// thread of the process blocks them and one dispatcher thread takes each delivery with a
// synchronous wait. No handler ever interrupts a thread, so no library call or sanitizer can hold
// a stop request back, and whatever a thread is parked in, the request is seen.
//
// Blocks the stop signals in the calling thread and starts the dispatcher. A job that observes
// them calls it first thing, on its main thread, before it starts any thread of its own, so that
// every later thread inherits the block; later calls do nothing. Jobs that observe no stop signal
// never call it, so the signals keep their plain behaviour there. From then on a stop signal that
// no source observes ends the process by its disposition, as if it had never been blocked. Should
// the dispatcher not start, the signals are unblocked again and no source can be made.
void takeStopSignals();

// Observes one stop signal: once made, the signal no longer ends the process by its disposition,
// and every delivery runs the handler on the dispatcher thread (never on an interrupted one).
// Jobs keep their sources until the process ends; once the last source of a signal is destroyed,
// the signal's disposition applies again. Takes the stop signals first if nothing has yet. No
// value for any other signal, or when the stop signals could not be taken.
class SignalSource {
public:
    static std::shared_ptr<SignalSource> make(int signalNumber, std::function<void()> handler);
    virtual ~SignalSource() = default;
};

}  // namespace ostrel
