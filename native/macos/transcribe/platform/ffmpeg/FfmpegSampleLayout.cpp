/*
 * Translates PCM formats and buffers into the sample formats, whole rates, channel layouts and
 * byte pointers that FFmpeg's calls take. Sample types other than int16 are handled as float.
 */
#include "platform/ffmpeg/FfmpegSampleLayout.hpp"

#include <climits>
#include <cmath>

namespace ostrel::platform {

AVSampleFormat avSampleFormat(const AudioFormat& format)
{
    if (format.sampleType() == SampleType::int16) {
        return format.isInterleaved() ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S16P;
    }
    return format.isInterleaved() ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
}

std::optional<int> avSampleRate(double rate)
{
    // Written as a negation so that NaN is refused too. The range check also keeps the cast below
    // defined: 44100.0 passes, 22050.5 does not.
    if (!(rate >= 1 && rate <= INT_MAX) || std::floor(rate) != rate) return std::nullopt;
    return int(rate);
}

AVChannelLayout avChannelLayout(std::uint32_t channels)
{
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, int(channels));
    return layout;
}

std::vector<std::uint8_t*> planePointers(const PCMBuffer& buffer, std::uint32_t frame)
{
    const AudioFormat& format = buffer.format();
    // An interleaved frame spans all channels, a planar one a single sample per array: frame 100
    // of 16-bit stereo lies 400 bytes in when interleaved, 200 bytes into each array when planar.
    const std::size_t bytesPerFrame =
        std::size_t(format.bytesPerSample()) * (format.isInterleaved() ? format.channelCount() : 1);
    std::vector<std::uint8_t*> planes;
    for (std::uint32_t array = 0; array < buffer.arrayCount(); ++array) {
        void* base = format.sampleType() == SampleType::int16 ? static_cast<void*>(buffer.int16ChannelData(array))
                                                              : static_cast<void*>(buffer.floatChannelData(array));
        planes.push_back(static_cast<std::uint8_t*>(base) + bytesPerFrame * frame);
    }
    return planes;
}

}  // namespace ostrel::platform
