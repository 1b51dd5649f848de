/*
 * Feeds SystemAudioWriter hand-built tap cycles and checks what reaches the file. A buffer goes
 * from a Cycle's list into take, then through the fault-injecting wrapper to a RecordingWriter,
 * which notes its length, address and samples in the Recorded that RecordingAudioFiles owns.
 * Conversions run through FFmpeg, so tests with another tap format judge real output by its length
 * and level. The fixture counts the first-buffer and failure callbacks. Its counters and the
 * recording outlast a single writer, so a test that makes several writers resets what it compares.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <numbers>
#include <vector>

#include "SystemAudioTestSupport.hpp"
#include "systemaudio/SystemAudioWriter.hpp"

namespace ostrel::testing {
namespace {

using namespace platform;

// What reached the file: every appended buffer's frames, the address of its first sample
// (to see whether it was copied) and the first channel's samples.
struct Recorded {
    // One entry per write call, so the size of this vector is also the number of buffers appended.
    std::vector<std::uint32_t> frames;
    // Kept for comparing addresses only. The memory behind a pointer may be gone once take has
    // returned, so it must not be read through later.
    std::vector<const float*> data;
    std::vector<float> samples;
    // Sticky: one buffer in another format leaves it true for the rest of the recording.
    bool wrongFormat = false;
};

class RecordingWriter final : public AudioFileWriter {
public:
    RecordingWriter(AudioFormat format, Recorded& recorded) : format_(format), recorded_(recorded) {}
    const AudioFormat& processingFormat() const override { return format_; }
    bool write(const PCMBuffer& buffer) override
    {
        recorded_.wrongFormat |= !(buffer.format() == format_);
        const float* samples = buffer.floatChannelData(0);
        recorded_.frames.push_back(buffer.frameLength());
        recorded_.data.push_back(samples);
        // Copies the samples during the call, because the buffer's memory belongs to the caller.
        // One channel is enough here, as makeWriter opens a mono file.
        recorded_.samples.insert(recorded_.samples.end(), samples, samples + buffer.frameLength());
        return true;
    }
    bool close() override { return true; }

private:
    AudioFormat format_;
    // Belongs to RecordingAudioFiles, which therefore has to outlive each writer it hands out.
    Recorded& recorded_;
};

// Files that record what is appended; converters are FFmpeg's.
class RecordingAudioFiles final : public AudioFiles {
public:
    Recorded recorded;

    std::unique_ptr<AudioFileReader> openForReading(const std::string&) override { return nullptr; }
    std::unique_ptr<AudioFileWriter> openForWriting(const std::string&, const AudioFileSettings& settings,
                                                   SampleType commonFormat, bool interleaved) override
    {
        // The processing format combines the requested sample type and layout with the rate and
        // channel count of the settings. makeWriter's values give float32, 48000 Hz, one channel,
        // not interleaved, which are the values of mono48k. The optional is dereferenced
        // unchecked, so the settings must describe a valid format.
        return std::make_unique<RecordingWriter>(
            *AudioFormat::make(commonFormat, settings.sampleRate, settings.numberOfChannels, interleaved), recorded);
    }
    std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) override
    {
        return ffmpeg.makeConverter(from, to);
    }

private:
    FfmpegAudioFiles ffmpeg;
};

// One I/O cycle of a tap format, every channel carrying the same signal.
class Cycle {
public:
    Cycle(const AudioFormat& format, std::uint32_t frames, std::uint64_t firstFrame, float (*signal)(double seconds))
    {
        // Interleaved audio has one array holding all channels, planar audio one array per
        // channel. Stereo gives 2 samples per frame in 1 array when interleaved, and 1 sample per
        // frame in 2 arrays when planar.
        const std::uint32_t perArray = format.isInterleaved() ? format.channelCount() : 1;
        const std::uint32_t arrays = format.isInterleaved() ? 1 : format.channelCount();
        // At least one frame is allocated, so that a cycle of 0 frames still has a buffer to point
        // at. Its list entry then says 0 bytes.
        storage_ = PCMBuffer::make(format, std::max<std::uint32_t>(frames, 1));
        for (std::uint32_t array = 0; array < arrays; ++array) {
            for (std::uint32_t i = 0; i < frames * perArray; ++i) {
                // The integer division gives all samples of one interleaved frame the same time:
                // in stereo, i = 2 and i = 3 both belong to frame 1.
                const float value = signal(double(firstFrame + i / perArray) / format.sampleRate());
                if (float* samples = storage_->floatChannelData(array)) {
                    samples[i] = value;
                } else {
                    // Reached when the format has no float data. A value of 0.5 becomes
                    // lround(16383.5) = 16384; signals must stay within -1 to 1 to fit.
                    storage_->int16ChannelData(array)[i] = std::int16_t(std::lround(value * 32767));
                }
            }
            void* data = storage_->floatChannelData(array) ? static_cast<void*>(storage_->floatChannelData(array))
                                                           : static_cast<void*>(storage_->int16ChannelData(array));
            // The byte size follows from the frames asked for, not from the storage: 480 frames of
            // interleaved float stereo make 480 * 2 * 4 = 3840 bytes.
            list_.mBuffers.push_back(AudioBuffer{perArray, frames * perArray * format.bytesPerSample(), data});
        }
    }

    // The list points into storage_, so it is valid only as long as this Cycle lives.
    const AudioBufferList& list() const { return list_; }
    const void* firstSample() const { return list_.mBuffers.front().mData; }

private:
    std::shared_ptr<PCMBuffer> storage_;
    AudioBufferList list_;
};

// Each frame gets its own value, its time in seconds, so a lost, repeated or swapped frame shows
// up in the samples.
float ramp(double seconds) { return float(seconds); }
float tone(double seconds) { return 0.5f * float(std::sin(2 * std::numbers::pi * 440 * seconds)); }

// Equals the processing format of the file that makeWriter opens, so a tap in this format needs no
// conversion.
const AudioFormat mono48k = *AudioFormat::make(SampleType::float32, 48000, 1, false);

class SystemAudioWriterTest : public ::testing::Test {
protected:
    // Each call replaces the wrapper and the file, so the wrapper's write counts start afresh,
    // while files.recorded and the two counters carry on. The callbacks capture the fixture, so a
    // writer must not call them after the test has ended.
    std::shared_ptr<SystemAudioWriter> makeWriter(const AudioFormat& tapFormat, SimFileFaults faults = {})
    {
        faultyFiles = std::make_unique<SimFaultyAudioFiles>(files, faults);
        file = faultyFiles->openForWriting("recording.m4a", {kAudioFormatMPEG4AAC, 48000, 1, 64000},
                                           SampleType::float32, false);
        return SystemAudioWriter::make(*faultyFiles, file, tapFormat, [this] { ++firstBuffers; },
                                       [this] { ++failures; });
    }

    // Declared before the wrapper and the file, and so destroyed after them: the open
    // RecordingWriter refers to the recording in here.
    RecordingAudioFiles files;
    std::unique_ptr<SimFaultyAudioFiles> faultyFiles;
    std::shared_ptr<AudioFileWriter> file;
    int firstBuffers = 0;
    int failures = 0;
};

TEST_F(SystemAudioWriterTest, MonoTapAtTheFileRateIsWrittenWithoutCopying)
{
    auto writer = makeWriter(mono48k);
    ASSERT_TRUE(writer->canWrite());
    const Cycle first(mono48k, 480, 0, ramp);
    // Starts at frame 480, where the first cycle ended, so that the ramp runs on across both
    // buffers.
    const Cycle second(mono48k, 480, 480, ramp);

    writer->take(first.list());
    writer->take(second.list());

    EXPECT_EQ(files.recorded.frames, (std::vector<std::uint32_t>{480, 480}));
    // The same address in the file as in the cycle proves that the samples were handed on in
    // place.
    EXPECT_EQ(files.recorded.data.front(), first.firstSample());
    ASSERT_EQ(files.recorded.samples.size(), 960u);
    for (std::size_t i = 0; i < 960; ++i) ASSERT_FLOAT_EQ(files.recorded.samples[i], ramp(double(i) / 48000)) << i;
    EXPECT_FALSE(files.recorded.wrongFormat);
    EXPECT_EQ(firstBuffers, 1);
    EXPECT_FALSE(writer->failed());
}

TEST_F(SystemAudioWriterTest, EmptyCyclesAreIgnoredAndTheFirstRealBufferIsAnnouncedOnce)
{
    auto writer = makeWriter(mono48k);
    const Cycle empty(mono48k, 0, 0, ramp);
    const Cycle audio(mono48k, 480, 0, ramp);

    writer->take(empty.list());
    // A second kind of empty cycle: a list with no buffers at all, where the one before has a
    // buffer of 0 bytes.
    writer->take(AudioBufferList{});
    EXPECT_EQ(firstBuffers, 0);
    EXPECT_TRUE(files.recorded.frames.empty());

    for (int i = 0; i < 3; ++i) writer->take(audio.list());
    EXPECT_EQ(firstBuffers, 1);
    EXPECT_EQ(files.recorded.frames.size(), 3u);
}

TEST_F(SystemAudioWriterTest, AWriteErrorIsReportedOnceAndStopsWritingForGood)
{
    constexpr std::uint64_t cycles = 6;
    // The first cycle (still announced), one midway and the last.
    for (const std::uint64_t failing : {std::uint64_t{0}, std::uint64_t{2}, cycles - 1}) {
        SCOPED_TRACE(failing);
        SimFileFaults faults;
        faults.writesFailFrom = failing;
        // The rounds share one fixture, so the counts of the previous round have to be cleared
        // first.
        firstBuffers = failures = 0;
        files.recorded = {};
        auto writer = makeWriter(mono48k, faults);
        const Cycle audio(mono48k, 480, 0, ramp);

        for (std::uint64_t i = 0; i < cycles; ++i) writer->take(audio.list());

        // Holds even when the very first write fails: the announcement does not depend on the
        // write succeeding.
        EXPECT_EQ(firstBuffers, 1);
        EXPECT_EQ(failures, 1);
        EXPECT_TRUE(writer->failed());
        // With failing = 2, cycles 0 and 1 are written, the third attempt fails and the other
        // three cycles are not tried: 2 writes, 3 attempts.
        EXPECT_EQ(faultyFiles->writes(), failing);
        EXPECT_EQ(faultyFiles->writeAttempts(), failing + 1);
        EXPECT_EQ(files.recorded.frames.size(), failing);
    }
}

TEST_F(SystemAudioWriterTest, StopIgnoresLaterBuffersAndMayBeRepeated)
{
    auto writer = makeWriter(mono48k);
    const Cycle audio(mono48k, 480, 0, ramp);

    writer->take(audio.list());
    writer->stop();
    writer->take(audio.list());
    writer->stop();
    writer->take(audio.list());

    EXPECT_EQ(files.recorded.frames.size(), 1u);
    EXPECT_FALSE(writer->failed());
}

struct ConversionCase {
    const char* name;
    SampleType sampleType;
    double sampleRate;
    std::uint32_t channels;
    bool interleaved;
};

class SystemAudioWriterConversion : public SystemAudioWriterTest,
                                    public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(SystemAudioWriterConversion, BecomesMonoFloatAtTheFileRate)
{
    const ConversionCase& test = GetParam();
    const AudioFormat tapFormat = *AudioFormat::make(test.sampleType, test.sampleRate, test.channels, test.interleaved);
    auto writer = makeWriter(tapFormat);
    ASSERT_TRUE(writer->canWrite());

    // One second of a tone in 10 ms cycles.
    const auto framesPerCycle = std::uint32_t(std::lround(test.sampleRate / 100));
    // Each cycle starts where the last one ended, so the tone has no jumps. At 44100 Hz a cycle
    // has 441 frames, and 100 of them make exactly one second.
    for (std::uint64_t cycle = 0; cycle < 100; ++cycle) {
        writer->take(Cycle(tapFormat, framesPerCycle, cycle * framesPerCycle, tone).list());
    }

    EXPECT_FALSE(files.recorded.wrongFormat);
    EXPECT_FALSE(writer->failed());
    EXPECT_EQ(firstBuffers, 1);
    // The resampler may hold back a few frames at the end; nothing else is lost or made up.
    const std::size_t frames = files.recorded.samples.size();
    EXPECT_LE(frames, 48000u);
    EXPECT_GE(frames, 48000u - 64);
    // The tone comes through at its level: RMS of a 0.5 sine is about 0.354.
    double energy = 0;
    // Leaves out the first 4800 samples (0.1 s), so the start of the resampled signal does not
    // weigh on the level. The remaining 0.9 s holds about 396 periods of the 440 Hz tone, enough
    // for a steady RMS.
    for (std::size_t i = 4800; i < frames; ++i) energy += double(files.recorded.samples[i]) * files.recorded.samples[i];
    EXPECT_NEAR(std::sqrt(energy / double(frames - 4800)), 0.5 / std::sqrt(2.0), 0.02);
}

// Each case differs from the file's format in one property: channel count (in both layouts),
// sample rate or sample type.
INSTANTIATE_TEST_SUITE_P(TapFormats, SystemAudioWriterConversion,
                         ::testing::Values(ConversionCase{"stereoInterleaved48k", SampleType::float32, 48000, 2, true},
                                           ConversionCase{"stereoPlanar48k", SampleType::float32, 48000, 2, false},
                                           ConversionCase{"mono44k", SampleType::float32, 44100, 1, false},
                                           ConversionCase{"monoInt16At48k", SampleType::int16, 48000, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemAudioWriterTest, CannotWriteOnlyWhenAConversionIsNeededAndNoneCanBeMade)
{
    SimFileFaults faults;
    faults.makeConverterFails = true;
    // The same fault does no harm here, because a tap that already matches the file never needs
    // the converter.
    EXPECT_TRUE(makeWriter(mono48k, faults)->canWrite());
    EXPECT_FALSE(makeWriter(*AudioFormat::make(SampleType::float32, 48000, 2, true), faults)->canWrite());
    EXPECT_FALSE(makeWriter(*AudioFormat::make(SampleType::float32, 44100, 1, false), faults)->canWrite());
}

TEST_F(SystemAudioWriterTest, AConversionWithoutOutputDropsTheBufferWithoutFailing)
{
    const AudioFormat stereo = *AudioFormat::make(SampleType::float32, 48000, 2, true);
    // Covers both ways to get no output: a conversion that reports an error, and one that yields
    // no frames.
    for (const bool error : {true, false}) {
        SimFileFaults faults;
        faults.conversionsFail = error;
        faults.conversionsYieldNothing = !error;
        firstBuffers = 0;
        auto writer = makeWriter(stereo, faults);
        ASSERT_TRUE(writer->canWrite());

        for (int i = 0; i < 3; ++i) writer->take(Cycle(stereo, 480, 0, tone).list());

        // The first buffer is announced although nothing of it reaches the file, so the callback
        // means that audio arrived, not that it was written.
        EXPECT_EQ(firstBuffers, 1) << error;
        EXPECT_EQ(faultyFiles->writeAttempts(), 0u) << error;
        EXPECT_FALSE(writer->failed()) << error;
    }
}

}  // namespace
}  // namespace ostrel::testing
