#pragma once

#include <memory>

#include "platform/AudioFiles.hpp"
#include "platform/ffmpeg/FfmpegResampler.hpp"

namespace ostrel::platform {

// The pull converter: asks its input block for buffers only while the output has room, keeps
// what the resampler holds back across calls until the block answers end of stream, and hands
// out what did not fit in a later call. One thread at a time.
class FfmpegAudioConverter final : public AudioConverter {
public:
    static std::unique_ptr<FfmpegAudioConverter> make(const AudioFormat& from, const AudioFormat& to);

    ConverterOutputStatus convert(PCMBuffer& output, const ConverterInputBlock& input) override;

private:
    FfmpegAudioConverter(const AudioFormat& from, std::unique_ptr<FfmpegResampler> resampler)
        : from_(from), resampler_(std::move(resampler))
    {
    }

    AudioFormat from_;
    std::unique_ptr<FfmpegResampler> resampler_;
    bool ended_ = false;
    bool failed_ = false;
};

}  // namespace ostrel::platform
