#pragma once

namespace ostrel::platform {

// Turns FFmpeg's logging off for the whole process: it would otherwise print to standard error.
// Safe to call from any thread, any number of times.
void silenceFfmpegLog();

}  // namespace ostrel::platform
