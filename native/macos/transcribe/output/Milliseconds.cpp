#include "output/Milliseconds.hpp"

#include <cmath>
#include <limits>

namespace ostrel {

std::int64_t durationMs(std::int64_t frames, double sampleRate)
{
    if (!(sampleRate > 0)) return 0;
    const double milliseconds = std::round(double(frames) / sampleRate * 1000);
    // Clamped so that an absurd rate or length cannot overflow the conversion.
    constexpr double twoToThe63 = 0x1p63;
    if (milliseconds >= twoToThe63) return std::numeric_limits<std::int64_t>::max();
    if (milliseconds < -twoToThe63) return std::numeric_limits<std::int64_t>::min();
    return std::int64_t(milliseconds);
}

}  // namespace ostrel
