#include "runtime/Watchdog.hpp"

#include <time.h>

#include <cerrno>
#include <cstdint>

#include "output/JsonLine.hpp"
#include "runtime/StackThread.hpp"

namespace ostrel {

bool startWatchdog(double limitSeconds)
{
    if (!(limitSeconds > 0.0)) return true;
    const double nanoseconds = limitSeconds * 1e9;
    // 2^64 nanoseconds (about 584 years) or more, infinity included, cannot be slept for; such a
    // limit is treated as no limit rather than clamped, since no job could ever reach it.
    if (!(nanoseconds < 18446744073709551616.0)) return true;
    const auto sleep = static_cast<std::uint64_t>(nanoseconds);
    return startDetachedThread(256 * 1024, [sleep] {
        timespec left{static_cast<time_t>(sleep / 1'000'000'000), static_cast<long>(sleep % 1'000'000'000)};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        fail(Failure::timedOut, "Transcription took too long.");
    });
}

}  // namespace ostrel
