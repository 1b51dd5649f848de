#include "platform/ffmpeg/FfmpegAllocationLimit.hpp"

#include <mutex>

extern "C" {
#include <libavutil/mem.h>
}

namespace ostrel::platform {

namespace {

// Far above what reading or writing audio needs: the largest are an MP4's sample tables, about
// 80 MiB for ten hours of AAC, and a cover picture.
constexpr std::size_t largestAllocation = std::size_t(256) << 20;

}  // namespace

void limitFfmpegAllocations()
{
    static std::once_flag once;
    std::call_once(once, [] { av_max_alloc(largestAllocation); });
}

}  // namespace ostrel::platform
