#pragma once

#include <memory>
#include <vector>

#include "runtime/Latch.hpp"
#include "runtime/SignalSource.hpp"

namespace ostrel {

namespace SystemAudio {
// Reads standard input in 4096-byte pieces and drops them until end of input or a read error
// other than EINTR and EAGAIN (both retried at once). Blocking; runs on the reader thread.
void drainStandardInput();
// Keeps the recording job's signal sources alive until the process ends.
inline std::vector<std::shared_ptr<SignalSource>> signalSources;
}  // namespace SystemAudio

namespace AudioDevices {
// Keeps the watching job's signal sources alive until the process ends.
inline std::vector<std::shared_ptr<SignalSource>> signalSources;
}  // namespace AudioDevices

// The stop triggers of the recording and watching jobs: a reader thread with a 1 MiB stack
// that drains standard input and then trips the latch; then SIGTERM and SIGINT sources that
// trip it, appended to keepAlive. False when the reader thread or a signal source could not be
// started: the job could then not be stopped as asked, and must not run.
[[nodiscard]] bool armStopTriggers(const std::shared_ptr<Latch>& latch, std::vector<std::shared_ptr<SignalSource>>& keepAlive);

}  // namespace ostrel
