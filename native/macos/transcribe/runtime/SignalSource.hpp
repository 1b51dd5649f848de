#pragma once

#include <functional>
#include <memory>

namespace ostrel {

// Observes one signal: once made, the signal no longer ends the process by its default action,
// and every delivery runs the handler on an ordinary thread (never on the interrupted one).
// Jobs keep their sources until the process ends; once the last source of a signal is destroyed,
// the signal gets back its earlier disposition. No value when the signal cannot be observed.
class SignalSource {
public:
    static std::shared_ptr<SignalSource> make(int signalNumber, std::function<void()> handler);
    virtual ~SignalSource() = default;
};

}  // namespace ostrel
