/*
 * Wraps real audio file services so that chosen steps fail while the rest do their normal work.
 * Opening a writer or making a converter puts the real object inside a wrapper, which applies the
 * faults on later calls; readers are handed back unwrapped. Writers opened through one service
 * share its counters, so the numbering of writes runs on from file to file.
 */
#include "platform/sim/SimFaultyAudioFiles.hpp"

#include <utility>

namespace ostrel::platform {

namespace {

class FaultyWriter final : public AudioFileWriter {
public:
    FaultyWriter(std::unique_ptr<AudioFileWriter> wrapped, const SimFileFaults& faults,
                 std::shared_ptr<SimFaultyAudioFiles::Counters> counters)
        : wrapped_(std::move(wrapped)),
          failFrom_(faults.writesFailFrom),
          closeFails_(faults.closeFails),
          counters_(std::move(counters))
    {
    }

    const AudioFormat& processingFormat() const override { return wrapped_->processingFormat(); }

    // The attempt number is taken before anything can fail. With writesFailFrom at 2, attempts 0
    // and 1 reach the wrapped file and later ones are refused, even in a newly opened file. Only a
    // write that the wrapped file accepts adds to writes and frames.
    bool write(const PCMBuffer& buffer) override
    {
        const std::uint64_t attempt = counters_->attempts++;
        if (failFrom_ && attempt >= *failFrom_) return false;
        if (!wrapped_->write(buffer)) return false;
        ++counters_->writes;
        counters_->frames += buffer.frameLength();
        return true;
    }

    // The wrapped file is closed first, so its own close runs even when the scripted answer is
    // false.
    bool close() override { return wrapped_->close() && !closeFails_; }

private:
    std::unique_ptr<AudioFileWriter> wrapped_;
    std::optional<std::uint64_t> failFrom_;
    bool closeFails_;
    std::shared_ptr<SimFaultyAudioFiles::Counters> counters_;
};

class FaultyConverter final : public AudioConverter {
public:
    FaultyConverter(std::unique_ptr<AudioConverter> wrapped, const SimFileFaults& faults)
        : wrapped_(std::move(wrapped)), faults_(faults)
    {
    }

    ConverterOutputStatus convert(PCMBuffer& output, const ConverterInputBlock& input) override
    {
        if (faults_.conversionsFail) {
            output.setFrameLength(0);
            return ConverterOutputStatus::error;
        }
        if (faults_.conversionsYieldNothing) {
            // Pulls input until the block reports another status or returns nothing, so the source
            // is used up although no frames come out.
            ConverterInputStatus status = ConverterInputStatus::haveData;
            while (status == ConverterInputStatus::haveData && input(status)) {
            }
            output.setFrameLength(0);
            return ConverterOutputStatus::inputRanDry;
        }
        return wrapped_->convert(output, input);
    }

private:
    std::unique_ptr<AudioConverter> wrapped_;
    SimFileFaults faults_;
};

}  // namespace

SimFaultyAudioFiles::SimFaultyAudioFiles(AudioFiles& wrapped, SimFileFaults faults)
    : wrapped_(wrapped), faults_(std::move(faults))
{
}

std::unique_ptr<AudioFileReader> SimFaultyAudioFiles::openForReading(const std::string& path)
{
    return wrapped_.openForReading(path);
}

std::unique_ptr<AudioFileWriter> SimFaultyAudioFiles::openForWriting(const std::string& path,
                                                                    const AudioFileSettings& settings,
                                                                    SampleType commonFormat, bool interleaved)
{
    // Returns before the wrapped service is asked, so it never touches the path.
    if (faults_.openForWritingFails) return nullptr;
    auto file = wrapped_.openForWriting(path, settings, commonFormat, interleaved);
    if (!file) return nullptr;
    return std::make_unique<FaultyWriter>(std::move(file), faults_, counters_);
}

std::unique_ptr<AudioConverter> SimFaultyAudioFiles::makeConverter(const AudioFormat& from, const AudioFormat& to)
{
    if (faults_.makeConverterFails) return nullptr;
    auto converter = wrapped_.makeConverter(from, to);
    if (!converter) return nullptr;
    return std::make_unique<FaultyConverter>(std::move(converter), faults_);
}

}  // namespace ostrel::platform
