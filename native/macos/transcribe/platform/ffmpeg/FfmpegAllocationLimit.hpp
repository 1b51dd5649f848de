#pragma once

namespace ostrel::platform {

// Bounds every single allocation FFmpeg makes in this process. A damaged header can claim a
// chunk of gigabytes (a 200-byte WAV whose INFO entry says 1.7 GB), which FFmpeg would allocate
// and zero before it finds the file too short; refused, the file just does not open. Safe to
// call from any thread, any number of times.
void limitFfmpegAllocations();

}  // namespace ostrel::platform
