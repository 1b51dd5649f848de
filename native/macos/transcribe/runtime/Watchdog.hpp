#pragma once

namespace ostrel {

// Starts the time limit: after limitSeconds a detached thread writes the "timeout" failure
// line and ends the process, wherever the job stands. A limit that is not greater than zero,
// not a number, or too large for a 64-bit nanosecond count arms nothing. False when a limit was
// wanted but its thread could not be started.
[[nodiscard]] bool startWatchdog(double limitSeconds);

}  // namespace ostrel
