#pragma once

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "platform/AudioFiles.hpp"
#include "platform/ffmpeg/FfmpegResampler.hpp"

namespace ostrel::platform {

// Writes AAC-LC into an MPEG-4 file. While recording, the file is fragmented and flushed about
// once a second, so a process that is killed leaves everything up to the last fragment
// decodable; close() rewrites it as a normal file whose edit list hides the encoder's priming.
// Appends may hold any number of frames: the encoder takes whole 1024-frame blocks and the
// short remainder only at close. One thread at a time.
class FfmpegAudioFileWriter final : public AudioFileWriter {
public:
    static std::unique_ptr<FfmpegAudioFileWriter> open(const std::string& path, const AudioFileSettings& settings,
                                                       SampleType commonFormat, bool interleaved);
    ~FfmpegAudioFileWriter() override;
    FfmpegAudioFileWriter(const FfmpegAudioFileWriter&) = delete;
    FfmpegAudioFileWriter& operator=(const FfmpegAudioFileWriter&) = delete;

    const AudioFormat& processingFormat() const override { return processingFormat_; }
    bool write(const PCMBuffer& buffer) override;
    void close() override;

private:
    FfmpegAudioFileWriter(const std::string& path, const AudioFormat& processingFormat, const AVOutputFormat* muxer)
        : path_(path), processingFormat_(processingFormat), muxer_(muxer)
    {
    }
    bool start(const AudioFileSettings& settings);
    bool encodeQueued(bool final);
    bool send(const AVFrame* frame);
    bool cutFragment();
    void release();

    std::string path_;
    AudioFormat processingFormat_;
    const AVOutputFormat* muxer_;
    AVCodecContext* encoder_ = nullptr;
    AVFormatContext* output_ = nullptr;
    AVStream* stream_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    // Appended audio, already in the encoder's format, not yet handed to the encoder.
    std::unique_ptr<FfmpegResampler> pending_;
    std::int64_t framesEncoded_ = 0;
    std::int64_t framesSinceFragment_ = 0;
    bool failed_ = false;
    bool closed_ = false;
};

}  // namespace ostrel::platform
