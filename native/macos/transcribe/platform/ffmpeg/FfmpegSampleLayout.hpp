#pragma once

// How our PCM formats and buffers look to FFmpeg: a sample format and one data pointer per plane.

#include <cstdint>
#include <optional>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include "platform/AudioFormat.hpp"
#include "platform/PCMBuffer.hpp"

namespace ostrel::platform {

AVSampleFormat avSampleFormat(const AudioFormat& format);

// FFmpeg counts rates in whole hertz: no value for a fractional rate or one beyond its range.
std::optional<int> avSampleRate(double rate);

// The default layout for a channel count (mono, stereo, ...), as FFmpeg's resampler wants one.
AVChannelLayout avChannelLayout(std::uint32_t channels);

// Pointers to the buffer's sample arrays, advanced to the given frame.
std::vector<std::uint8_t*> planePointers(const PCMBuffer& buffer, std::uint32_t frame);

}  // namespace ostrel::platform
