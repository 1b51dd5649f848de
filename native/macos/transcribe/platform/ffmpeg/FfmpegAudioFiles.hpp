#pragma once

// Audio files and conversion on FFmpeg (libavformat, libavcodec, libswresample).

#include <memory>
#include <string>

#include "platform/AudioFiles.hpp"

namespace ostrel::platform {

class FfmpegAudioFiles final : public AudioFiles {
public:
    // Silences FFmpeg's logging before any other FFmpeg call can print.
    FfmpegAudioFiles();

    std::unique_ptr<AudioFileReader> openForReading(const std::string& path) override;
    std::unique_ptr<AudioFileWriter> openForWriting(const std::string& path, const AudioFileSettings& settings,
                                                   SampleType commonFormat, bool interleaved) override;
    std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) override;
};

}  // namespace ostrel::platform
