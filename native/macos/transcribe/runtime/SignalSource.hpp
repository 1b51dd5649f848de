#pragma once

#include <functional>
#include <memory>

namespace ostrel {

// Observes one signal: once made, the signal no longer ends the process by its default action,
// and every delivery runs the handler on an ordinary thread (never on the interrupted one).
// Lives until the process ends.
class SignalSource {
public:
    static std::shared_ptr<SignalSource> make(int signalNumber, std::function<void()> handler);
    virtual ~SignalSource() = default;
};

}  // namespace ostrel
