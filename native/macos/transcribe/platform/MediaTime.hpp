#pragma once

#include <cstdint>
#include <limits>

namespace ostrel::platform {

// A rational time: value over timescale.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;

    // Seconds as a double; not a number when the timescale is not positive.
    double seconds() const
    {
        if (timescale <= 0) return std::numeric_limits<double>::quiet_NaN();
        return double(value) / double(timescale);
    }
};

struct MediaTimeRange {
    MediaTime start;
    MediaTime duration;

    // The end, start plus duration, in seconds.
    double endSeconds() const { return start.seconds() + duration.seconds(); }
};

}  // namespace ostrel::platform
