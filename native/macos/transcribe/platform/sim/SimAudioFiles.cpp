/*
 * Serves silent audio files from a table keyed by path and passes the remaining work to the
 * fallback. addFile fills the table; openForReading looks a path up under the mutex and gives the
 * reader its own format, length and position, so open readers share no state with the table or
 * each other. Without a fallback, an unknown path, a writer or a converter yields null.
 */
#include "platform/sim/SimAudioFiles.hpp"

#include <algorithm>

namespace ostrel::platform {
namespace {

// Silence of the file's length, delivered in whatever format the caller's buffer has.
class SimAudioFileReader final : public AudioFileReader {
public:
    SimAudioFileReader(const AudioFormat& format, std::int64_t length) : format_(format), length_(length) {}

    const AudioFormat& fileFormat() const override { return format_; }
    std::int64_t length() const override { return length_; }

    bool read(PCMBuffer& into) override
    {
        // Buffer frames per file frame. A 24000 Hz file read into a 48000 Hz buffer gives 2, so
        // 24000 remaining frames become 48000 wanted; a capacity of 4096 delivers 4096 and moves
        // the position by 2048 file frames.
        const double ratio = into.format().sampleRate() / format_.sampleRate();
        const std::int64_t remaining = std::max<std::int64_t>(length_ - position_, 0);
        const auto wanted = std::int64_t(double(remaining) * ratio);
        const auto frames = std::uint32_t(std::min<std::int64_t>(wanted, into.frameCapacity()));
        into.setFrameLength(frames);
        // An interleaved buffer holds all channels in one array, so that array needs frames times
        // channels samples.
        const std::size_t samplesPerArray =
            std::size_t(frames) * (into.format().isInterleaved() ? into.format().channelCount() : 1);
        for (std::uint32_t array = 0; array < into.arrayCount(); ++array) {
            if (std::int16_t* samples = into.int16ChannelData(array)) std::fill_n(samples, samplesPerArray, 0);
            if (float* samples = into.floatChannelData(array)) std::fill_n(samples, samplesPerArray, 0.0f);
        }
        // Once the rest fits, the position jumps to the end, because truncation could leave a
        // frame over: 100 frames at ratio 1/3 give 33, which would count back as only 99. Reads
        // after the end succeed with zero frames.
        position_ = frames == wanted ? length_ : position_ + std::int64_t(double(frames) / ratio);
        return true;
    }

private:
    AudioFormat format_;
    std::int64_t length_;
    std::int64_t position_ = 0;
};

}  // namespace

SimAudioFiles::SimAudioFiles(AudioFiles* fallback) : fallback_(fallback) {}

void SimAudioFiles::addFile(const std::string& path, const AudioFormat& format, std::int64_t length)
{
    std::lock_guard lock(mutex_);
    // Adding a path again replaces its entry; readers already open keep the old length.
    files_.insert_or_assign(path, File{format, length});
}

std::unique_ptr<AudioFileReader> SimAudioFiles::openForReading(const std::string& path)
{
    {
        // The inner scope releases the mutex before the fallback is asked to open the file.
        std::lock_guard lock(mutex_);
        const auto found = files_.find(path);
        if (found != files_.end()) {
            return std::make_unique<SimAudioFileReader>(found->second.format, found->second.length);
        }
    }
    return fallback_ ? fallback_->openForReading(path) : nullptr;
}

std::unique_ptr<AudioFileWriter> SimAudioFiles::openForWriting(const std::string& path,
                                                              const AudioFileSettings& settings,
                                                              SampleType commonFormat, bool interleaved)
{
    return fallback_ ? fallback_->openForWriting(path, settings, commonFormat, interleaved) : nullptr;
}

std::unique_ptr<AudioConverter> SimAudioFiles::makeConverter(const AudioFormat& from, const AudioFormat& to)
{
    return fallback_ ? fallback_->makeConverter(from, to) : nullptr;
}

}  // namespace ostrel::platform
