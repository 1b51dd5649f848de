#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/AudioFiles.hpp"
#include "platform/ffmpeg/FfmpegAudioDecoder.hpp"
#include "platform/ffmpeg/FfmpegResampler.hpp"

namespace ostrel::platform {

// Reads any file FFmpeg can decode. The length is the container's own where it states the exact
// count of frames, else the count of frames a full decode yields, and reading stops at it. Reads
// convert to the format of the first buffer read into; later buffers must share that format, so
// nothing the resampler holds back is ever dropped. One thread at a time.
class FfmpegAudioFileReader final : public AudioFileReader {
public:
    static std::unique_ptr<FfmpegAudioFileReader> open(const std::string& path);

    const AudioFormat& fileFormat() const override { return fileFormat_; }
    std::int64_t length() const override { return length_; }
    bool read(PCMBuffer& into) override;

private:
    FfmpegAudioFileReader(std::unique_ptr<FfmpegAudioDecoder> decoder, const AudioFormat& fileFormat,
                          std::int64_t length)
        : decoder_(std::move(decoder)), fileFormat_(fileFormat), length_(length)
    {
    }
    bool fill(int frames);
    bool takeFrame();
    bool pushSlice();

    std::unique_ptr<FfmpegAudioDecoder> decoder_;
    AudioFormat fileFormat_;
    std::int64_t length_;
    std::unique_ptr<FfmpegResampler> resampler_;
    std::int64_t decoded_ = 0;
    // The decoded frame being handed to the resampler: how many of its frames count, and how many
    // have been pushed.
    bool framePending_ = false;
    std::int64_t frameFrames_ = 0;
    std::int64_t frameOffset_ = 0;
    bool finished_ = false;
    bool failed_ = false;
};

}  // namespace ostrel::platform
