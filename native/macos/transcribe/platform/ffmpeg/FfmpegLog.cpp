#include "platform/ffmpeg/FfmpegLog.hpp"

#include <cstdarg>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace ostrel::platform {

namespace {

void discard(void*, int, const char*, std::va_list) {}

}  // namespace

void silenceFfmpegLog()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The level alone would do for FFmpeg's own callback; the empty callback also covers
        // messages logged above any level.
        av_log_set_level(AV_LOG_QUIET);
        av_log_set_callback(discard);
    });
}

}  // namespace ostrel::platform
