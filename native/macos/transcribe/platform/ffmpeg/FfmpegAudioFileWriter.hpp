#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "platform/AudioFiles.hpp"
#include "platform/ffmpeg/FfmpegResampler.hpp"
#include "platform/ffmpeg/OutputFile.hpp"

namespace ostrel::platform {

// Writes AAC-LC into an MPEG-4 file. While recording, the file is fragmented and flushed eight
// times a second, so a process that is killed leaves everything up to the last fragment
// decodable; close() rewrites it as a normal file whose edit list hides the encoder's priming,
// and puts that in place in one rename (OutputFile). Appends may hold any number of frames: the
// encoder takes whole 1024-frame blocks and the short remainder only at close. One thread at a
// time.
class FfmpegAudioFileWriter final : public AudioFileWriter {
public:
    static std::unique_ptr<FfmpegAudioFileWriter> open(const std::string& path, const AudioFileSettings& settings,
                                                       SampleType commonFormat, bool interleaved);
    ~FfmpegAudioFileWriter() override;
    FfmpegAudioFileWriter(const FfmpegAudioFileWriter&) = delete;
    FfmpegAudioFileWriter& operator=(const FfmpegAudioFileWriter&) = delete;

    const AudioFormat& processingFormat() const override { return processingFormat_; }
    bool write(const PCMBuffer& buffer) override;
    bool close() override;

private:
    FfmpegAudioFileWriter(OutputFile file, const AudioFormat& processingFormat, const AVOutputFormat* muxer)
        : file_(std::move(file)), processingFormat_(processingFormat), muxer_(muxer)
    {
    }
    bool start(const AudioFileSettings& settings);
    bool encodeQueued(bool final);
    bool send(const AVFrame* frame);
    bool cutFragment();
    // Writes out what the muxer gave; false when the file could not take it.
    bool flush();
    // Cuts the file back to its whole fragments; false when it cannot be cut.
    bool keepWholeFragments();
    // Frees the FFmpeg state; 0, or the first error met writing the file.
    int release();

    OutputFile file_;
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
    // The length of the file up to the end of its last whole fragment.
    std::int64_t wholeLength_ = 0;
    bool failed_ = false;
    bool closed_ = false;
    bool finished_ = false;
};

}  // namespace ostrel::platform
