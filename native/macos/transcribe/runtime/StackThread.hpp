#pragma once

#include <cstddef>
#include <functional>

namespace ostrel {

// Starts a detached thread whose stack size is set before it starts; it is never joined
// and ends with the process. The thread takes no process-wide signals (those go to the job's own
// threads), only the ones it causes itself. Returns false when the thread could not be started.
bool startDetachedThread(std::size_t stackSize, std::function<void()> body);

inline constexpr std::size_t oneMebibyte = 1 << 20;

}  // namespace ostrel
