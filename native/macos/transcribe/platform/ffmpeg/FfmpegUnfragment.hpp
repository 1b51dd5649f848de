#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/ffmpeg/OutputFile.hpp"

namespace ostrel::platform {

// Rewrites the fragmented AAC recording in the file as a normal MPEG-4 file of the same muxer,
// without re-encoding: the first `priming` frames and everything after `frames` are hidden by
// the edit list. The new file replaces the old one in one step, so the path always holds one
// whole file. False, with the fragmented file left in place, on any failure.
bool unfragment(const OutputFile& file, const AVOutputFormat* muxer, std::int64_t frames, int priming);

}  // namespace ostrel::platform
