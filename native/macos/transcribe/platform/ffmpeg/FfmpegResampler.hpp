#pragma once

// Converts sample type, rate and channel count with libswresample, and keeps what has been
// converted but not yet taken in a queue of its own, so that callers can take any amount at a
// time. One thread at a time.

#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "platform/AudioFormat.hpp"
#include "platform/PCMBuffer.hpp"

namespace ostrel::platform {

// What arrives: any sample format FFmpeg knows, at any rate and channel layout.
struct FfmpegSampleSource {
    AVSampleFormat sampleFormat;
    int sampleRate;
    AVChannelLayout layout;
};

class FfmpegResampler {
public:
    // No value when the resampler cannot be set up for these formats.
    static std::unique_ptr<FfmpegResampler> make(const FfmpegSampleSource& from, const AudioFormat& to);
    static std::unique_ptr<FfmpegResampler> make(const AudioFormat& from, const AudioFormat& to);
    ~FfmpegResampler();
    FfmpegResampler(const FfmpegResampler&) = delete;
    FfmpegResampler& operator=(const FfmpegResampler&) = delete;

    const AudioFormat& outputFormat() const { return to_; }
    // Converts the frames (one pointer per plane of the source format) into the queue.
    bool push(const std::uint8_t* const* planes, int frames);
    bool push(const PCMBuffer& buffer);
    // Flushes what the resampler holds back into the queue; nothing may be pushed afterwards.
    bool finish();
    // Converted frames waiting in the queue.
    int available() const;
    // Moves up to maxFrames from the queue into the planes of the output format; the count moved.
    int take(std::uint8_t** planes, int maxFrames);
    // Appends queued frames to the buffer, up to its capacity, and advances its frame length.
    void takeInto(PCMBuffer& buffer);

private:
    FfmpegResampler(SwrContext* swr, AVAudioFifo* fifo, const AudioFormat& to) : swr_(swr), fifo_(fifo), to_(to) {}
    bool convert(const std::uint8_t* const* planes, int frames);
    bool reserve(int frames);

    SwrContext* swr_;
    AVAudioFifo* fifo_;
    AudioFormat to_;
    std::uint8_t** scratch_ = nullptr;
    int scratchFrames_ = 0;
};

}  // namespace ostrel::platform
