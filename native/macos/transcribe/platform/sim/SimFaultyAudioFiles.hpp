#pragma once

// Audio file services that pass every call to real ones, except where a test injects a fault:
// no file for writing, no converter, failing or empty conversions, writes that fail from a
// chosen write on, and a file that cannot be finished. Counts what reached the wrapped file.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/AudioFiles.hpp"

namespace ostrel::platform {

struct SimFileFaults {
    bool openForWritingFails = false;
    bool makeConverterFails = false;
    // Every conversion answers the error status without output.
    bool conversionsFail = false;
    // Every conversion consumes its input and yields no frames.
    bool conversionsYieldNothing = false;
    // Writes fail from this one on (0 is the first write); earlier writes go through.
    std::optional<std::uint64_t> writesFailFrom;
    // Closing answers that the file could not be finished (after closing the real one).
    bool closeFails = false;
};

class SimFaultyAudioFiles final : public AudioFiles {
public:
    SimFaultyAudioFiles(AudioFiles& wrapped, SimFileFaults faults);

    // Successful writes and the frames they carried, over every file opened here.
    std::uint64_t writes() const { return counters_->writes; }
    std::uint64_t framesWritten() const { return counters_->frames; }
    // Attempts to write, failed ones included.
    std::uint64_t writeAttempts() const { return counters_->attempts; }

    std::unique_ptr<AudioFileReader> openForReading(const std::string& path) override;
    std::unique_ptr<AudioFileWriter> openForWriting(const std::string& path, const AudioFileSettings& settings,
                                                   SampleType commonFormat, bool interleaved) override;
    std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) override;

    struct Counters {
        std::atomic<std::uint64_t> attempts{0};
        std::atomic<std::uint64_t> writes{0};
        std::atomic<std::uint64_t> frames{0};
    };

private:
    AudioFiles& wrapped_;
    SimFileFaults faults_;
    std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
};

}  // namespace ostrel::platform
