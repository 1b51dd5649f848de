#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/AudioFiles.hpp"
#include "platform/ffmpeg/FfmpegAudioDecoder.hpp"
#include "platform/ffmpeg/FfmpegResampler.hpp"

namespace ostrel::platform {

// Reads any regular file FFmpeg can decode, as far as it decodes: damaged packets are skipped,
// and a file only fails to open when nothing in it decodes. The length is the container's own
// where it states the exact count of frames, else the count of frames a full decode yields;
// reading stops at it, or earlier where a damaged file ends. Reads convert to the format of the
// first buffer read into; later buffers must share that format, so nothing the resampler holds
// back is ever dropped. One thread at a time.
class FfmpegAudioFileReader final : public AudioFileReader {
public:
    static std::unique_ptr<FfmpegAudioFileReader> open(const std::string& path);

    const AudioFormat& fileFormat() const override { return fileFormat_; }
    std::int64_t length() const override { return length_; }
    bool read(PCMBuffer& into) override;

private:
    FfmpegAudioFileReader(std::unique_ptr<FfmpegAudioDecoder> decoder, const AudioFormat& fileFormat,
                          std::int64_t length, bool holdsFrame)
        : decoder_(std::move(decoder)), fileFormat_(fileFormat), length_(length), holdsFrame_(holdsFrame)
    {
    }
    bool fill(int frames);
    bool nextFrame();
    bool pushFromFrame(int wantedOutput);

    std::unique_ptr<FfmpegAudioDecoder> decoder_;
    AudioFormat fileFormat_;
    std::int64_t length_;
    std::unique_ptr<FfmpegResampler> resampler_;
    std::int64_t decoded_ = 0;
    // The decoder's frame is being pushed from, starting at frameOffset_.
    bool holdsFrame_;
    int frameOffset_ = 0;
    bool finished_ = false;
    bool failed_ = false;
};

}  // namespace ostrel::platform
