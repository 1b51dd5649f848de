#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace ostrel::platform {

// Rewrites the fragmented AAC recording at the path as a normal MPEG-4 file of the same muxer,
// without re-encoding: the first `priming` frames and everything after `frames` are hidden by
// the edit list. The new file is written beside the old one and renamed over it, so the path
// always holds one whole file. False, with the fragmented file left in place, on any failure.
bool unfragment(const std::string& path, const AVOutputFormat* muxer, std::int64_t frames, int priming);

}  // namespace ostrel::platform
