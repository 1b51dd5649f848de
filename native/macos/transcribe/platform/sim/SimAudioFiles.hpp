#pragma once

// Audio files that exist only in memory, for the cases real files make awkward (a file that
// opens but holds no frames, a format of any rate), over an optional real service that answers
// for every other path, for writing and for converters. Faults are SimFaultyAudioFiles' work.
// Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/AudioFiles.hpp"

namespace ostrel::platform {

class SimAudioFiles final : public AudioFiles {
public:
    // Without a fallback, unknown paths cannot be opened, nothing can be written and no
    // converter can be made.
    explicit SimAudioFiles(AudioFiles* fallback = nullptr);

    // A file of silence at the path: its own format and its length in frames at that format.
    void addFile(const std::string& path, const AudioFormat& format, std::int64_t length);

    std::unique_ptr<AudioFileReader> openForReading(const std::string& path) override;
    std::unique_ptr<AudioFileWriter> openForWriting(const std::string& path, const AudioFileSettings& settings,
                                                   SampleType commonFormat, bool interleaved) override;
    std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) override;

private:
    struct File {
        AudioFormat format;
        std::int64_t length;
    };

    AudioFiles* fallback_;
    std::mutex mutex_;
    std::map<std::string, File> files_;
};

}  // namespace ostrel::platform
