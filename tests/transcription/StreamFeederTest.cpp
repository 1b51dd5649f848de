/*
 * Checks the stream feeder by itself: raw bytes go in through feed and drain, and timestamped
 * buffers come out of an AnalyzerInputStream. Where conversion is needed, FakeConverterFiles hands
 * the feeder a FakeConverter with simple arithmetic, so frame counts can be checked exactly and
 * not within a tolerance. The converter logs each run in a list that its maker owns, which lets a
 * test see how the feeder drove it. Tests feed, drain if they need to, and then call takeAll,
 * which finishes the stream before reading it.
 */
#include <gtest/gtest.h>

#include <deque>
#include <numeric>

#include "platform/sim/SimAudioFiles.hpp"
#include "transcription/StreamAudio.hpp"
#include "transcription/StreamFeeder.hpp"

namespace ostrel {
namespace {

using platform::AnalyzerInput;
using platform::AnalyzerInputStream;
using platform::AudioFormat;
using platform::ConverterInputStatus;
using platform::ConverterOutputStatus;
using platform::PCMBuffer;
using platform::SampleType;

// Formats made here have one channel, so an int16 frame is two bytes.
AudioFormat format(SampleType type, double rate)
{
    return *AudioFormat::make(type, rate, 1, false);
}

const AudioFormat liveFormat = format(SampleType::int16, 16000);
const AudioFormat analyzerFormat = format(SampleType::float32, 48000);

// Byte values count up from first and wrap after 255. Read as little-endian pairs, a chunk from
// zero starts with the samples 0x0100, 0x0302 and 0x0504, which tells the tests where a sample
// came from.
std::vector<std::uint8_t> bytes(std::size_t count, std::uint8_t first = 0)
{
    std::vector<std::uint8_t> chunk(count);
    std::iota(chunk.begin(), chunk.end(), first);
    return chunk;
}

// Finishes the stream itself, so it comes after the last feed or drain. The loop relies on next()
// returning no value once the queued inputs are used up.
std::vector<AnalyzerInput> takeAll(AnalyzerInputStream& stream)
{
    stream.finish();
    std::vector<AnalyzerInput> inputs;
    while (std::optional<AnalyzerInput> input = stream.next()) inputs.push_back(*input);
    return inputs;
}

// One run of the converter: what the input block answered and how much room there was.
struct ConverterRun {
    // One answer for each call of the input block, ending with the one that stopped the run.
    std::vector<ConverterInputStatus> answers;
    std::uint32_t outputCapacity = 0;
};

// Turns 16-bit samples into floats at an integer multiple of the rate by repeating each one,
// and holds the last input frames back until a later run or the end of stream, as a
// resampler's filter does. Pulls input until the block has nothing more, like the platform's.
class FakeConverter final : public platform::AudioConverter {
public:
    // A failing converter still pulls its input before reporting the error, so the feeder sees a
    // run that used up the chunk and gave nothing back.
    enum class Outcome { converts, fails };

    FakeConverter(std::vector<ConverterRun>& runs, std::uint32_t factor, std::size_t holdBack, Outcome outcome)
        : runs_(runs), factor_(factor), holdBack_(holdBack), outcome_(outcome)
    {
    }

    // With factor 3 and 10 frames held back, 100 input frames give 90 * 3 = 270 output frames and
    // leave 10 waiting. Another 1000 make 1010 waiting, of which 1000 go out. A run that meets the
    // end of the stream releases the last 10.
    ConverterOutputStatus convert(PCMBuffer& output, const platform::ConverterInputBlock& input) override
    {
        // The reference is used only during this call, because a later run may grow the vector and
        // move its elements.
        ConverterRun& run = runs_.emplace_back();
        run.outputCapacity = output.frameCapacity();
        bool ended = false;
        for (;;) {
            ConverterInputStatus status = ConverterInputStatus::haveData;
            const std::shared_ptr<PCMBuffer> buffer = input(status);
            run.answers.push_back(status);
            // The buffer is read only when the answer is haveData; with either other answer the
            // run stops without touching it.
            if (status != ConverterInputStatus::haveData) {
                ended = status == ConverterInputStatus::endOfStream;
                break;
            }
            const std::int16_t* samples = buffer->int16ChannelData(0);
            held_.insert(held_.end(), samples, samples + buffer->frameLength());
        }
        if (outcome_ == Outcome::fails) return ConverterOutputStatus::error;
        // The inner min keeps the unsigned subtraction from wrapping: with 100 frames held and 150
        // to hold back, ready is 0 and not a huge number.
        const std::size_t ready = ended ? held_.size() : held_.size() - std::min(held_.size(), holdBack_);
        // Rounds the room down to whole input frames, so a sample's copies are never split: a
        // capacity of 1324 at factor 3 takes 441.
        const std::size_t frames = std::min<std::size_t>(ready, output.frameCapacity() / factor_);
        float* out = output.floatChannelData(0);
        for (std::size_t frame = 0; frame < frames; ++frame) {
            for (std::uint32_t copy = 0; copy < factor_; ++copy) out[frame * factor_ + copy] = held_.front() / 32768.0f;
            held_.pop_front();
        }
        // The length may be zero, which is how a run that yields nothing looks to the feeder.
        output.setFrameLength(std::uint32_t(frames * factor_));
        return ended ? ConverterOutputStatus::endOfStream : ConverterOutputStatus::haveData;
    }

private:
    // Belongs to FakeConverterFiles, which must outlive the converter. The tests declare it before
    // the feeder, so it is destroyed after it.
    std::vector<ConverterRun>& runs_;
    std::uint32_t factor_;
    std::size_t holdBack_;
    Outcome outcome_;
    // Input samples not yet written out. They carry over from run to run, which is what makes the
    // drain necessary.
    std::deque<std::int16_t> held_;
};

// Audio services whose only work is handing out the fake converter.
class FakeConverterFiles final : public platform::AudioFiles {
public:
    FakeConverterFiles(std::size_t holdBack, FakeConverter::Outcome outcome) : holdBack_(holdBack), outcome_(outcome) {}

    std::unique_ptr<platform::AudioFileReader> openForReading(const std::string&) override { return nullptr; }
    std::unique_ptr<platform::AudioFileWriter> openForWriting(const std::string&, const platform::AudioFileSettings&,
                                                             SampleType, bool) override
    {
        return nullptr;
    }
    std::unique_ptr<platform::AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) override
    {
        made.emplace_back(from, to);
        // The cast drops any fraction, so the fake suits whole-number ratios such as 48000 / 16000
        // = 3.
        return std::make_unique<FakeConverter>(runs, std::uint32_t(to.sampleRate() / from.sampleRate()), holdBack_,
                                               outcome_);
    }

    std::vector<std::pair<AudioFormat, AudioFormat>> made;
    // Kept here because the converter itself is handed over to the caller, out of the test's
    // reach.
    std::vector<ConverterRun> runs;

private:
    std::size_t holdBack_;
    FakeConverter::Outcome outcome_;
};

TEST(StreamFeeder, PassesBuffersThroughWhenTheAnalyzerTakesTheLiveFormat)
{
    // No preferred format and a preference for the live format must both lead to plain
    // pass-through.
    for (const std::optional<AudioFormat>& wanted : {std::optional<AudioFormat>(), std::optional(liveFormat)}) {
        SCOPED_TRACE(wanted ? "same format" : "no format");
        platform::SimAudioFiles noConverters;
        auto stream = std::make_shared<AnalyzerInputStream>();
        const std::shared_ptr<StreamFeeder> feeder = StreamFeeder::make(wanted, stream, noConverters);
        ASSERT_NE(feeder, nullptr);

        // A split frame waits for its second byte; each byte pair is one little-endian sample.
        feeder->feed(std::vector<std::uint8_t>{0x01});
        EXPECT_EQ(feeder->framesFed(), 0);
        feeder->feed(std::vector<std::uint8_t>{0x02, 0xFF, 0xFF});
        EXPECT_EQ(feeder->framesFed(), 2);
        // Seven bytes make three frames and leave the last byte over, bringing the count from 2 to
        // 5.
        feeder->feed(bytes(7));
        EXPECT_EQ(feeder->framesFed(), 5);
        feeder->drain();
        EXPECT_EQ(feeder->framesFed(), 5);

        const std::vector<AnalyzerInput> inputs = takeAll(*stream);
        // Three feeds and a drain give only two inputs: the first feed held no whole frame, and
        // without a converter the drain has nothing to release.
        ASSERT_EQ(inputs.size(), 2u);
        EXPECT_TRUE(inputs[0].buffer->format() == liveFormat);
        ASSERT_EQ(inputs[0].buffer->frameLength(), 2u);
        EXPECT_EQ(inputs[0].buffer->int16ChannelData(0)[0], 0x0201);
        EXPECT_EQ(inputs[0].buffer->int16ChannelData(0)[1], -1);
        EXPECT_EQ(inputs[0].bufferStartTime.value, 0);
        // The odd seventh byte is never used, not even by the drain.
        ASSERT_EQ(inputs[1].buffer->frameLength(), 3u);
        EXPECT_EQ(inputs[1].buffer->int16ChannelData(0)[0], 0x0100);
        EXPECT_EQ(inputs[1].buffer->int16ChannelData(0)[2], 0x0504);
        EXPECT_EQ(inputs[1].bufferStartTime.value, 2);
        EXPECT_EQ(inputs[1].bufferStartTime.timescale, 16000);
    }
}

TEST(StreamFeeder, StampsEachChunkWithItsPlaceOnTheInputTimeline)
{
    platform::SimAudioFiles noConverters;
    auto stream = std::make_shared<AnalyzerInputStream>();
    const std::shared_ptr<StreamFeeder> feeder = StreamFeeder::make(std::nullopt, stream, noConverters);
    ASSERT_NE(feeder, nullptr);
    // A full read chunk is 32768 frames, or 2.048 s at 16000 Hz. The last 100 bytes add 50 frames,
    // for 65586 in total.
    for (std::size_t size : {StreamAudio::readChunk, StreamAudio::readChunk, std::size_t(100)}) feeder->feed(bytes(size));

    const std::vector<AnalyzerInput> inputs = takeAll(*stream);
    ASSERT_EQ(inputs.size(), 3u);
    const std::int64_t starts[] = {0, 32768, 65536};
    const double seconds[] = {0, 2.048, 4.096};
    for (std::size_t index = 0; index < 3; ++index) {
        EXPECT_EQ(inputs[index].bufferStartTime.value, starts[index]);
        EXPECT_DOUBLE_EQ(inputs[index].bufferStartTime.seconds(), seconds[index]);
    }
    EXPECT_EQ(inputs[2].buffer->frameLength(), 50u);
    EXPECT_EQ(feeder->framesFed(), 65586);
}

TEST(StreamFeeder, ConvertsEachChunkInOneRunAndFlushesWhatTheConverterHeldBack)
{
    FakeConverterFiles files(10, FakeConverter::Outcome::converts);
    auto stream = std::make_shared<AnalyzerInputStream>();
    const std::shared_ptr<StreamFeeder> feeder = StreamFeeder::make(analyzerFormat, stream, files);
    ASSERT_NE(feeder, nullptr);
    ASSERT_EQ(files.made.size(), 1u);
    EXPECT_TRUE(files.made[0].first == liveFormat);
    EXPECT_TRUE(files.made[0].second == analyzerFormat);

    feeder->feed(bytes(200));
    // 2001 bytes are 1000 frames and a spare byte that isn't counted, so the total is 1100.
    feeder->feed(bytes(2001));
    EXPECT_EQ(feeder->framesFed(), 1100);
    feeder->drain();
    EXPECT_EQ(feeder->framesFed(), 1100);

    // The buffer goes over on the first call; every later call in the same run has nothing now,
    // so the converter keeps its state; only the drain says the stream has ended.
    using S = ConverterInputStatus;
    ASSERT_EQ(files.runs.size(), 3u);
    EXPECT_EQ(files.runs[0].answers, (std::vector<S>{S::haveData, S::noDataNow}));
    EXPECT_EQ(files.runs[1].answers, (std::vector<S>{S::haveData, S::noDataNow}));
    EXPECT_EQ(files.runs[2].answers, (std::vector<S>{S::endOfStream}));
    // Sized from the rate ratio plus a fixed margin, and one second for the drain.
    EXPECT_EQ(files.runs[0].outputCapacity, 3u * 100 + 1024);
    EXPECT_EQ(files.runs[1].outputCapacity, 3u * 1000 + 1024);
    EXPECT_EQ(files.runs[2].outputCapacity, 48000u);

    const std::vector<AnalyzerInput> inputs = takeAll(*stream);
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_TRUE(inputs[0].buffer->format() == analyzerFormat);
    // Ten of the first 100 frames stay in the converter. The second chunk pushes those out and
    // leaves ten of its own, so it yields a full 1000, and the drain yields the last ten.
    EXPECT_EQ(inputs[0].buffer->frameLength(), 3u * 90);
    EXPECT_EQ(inputs[0].bufferStartTime.value, 0);
    EXPECT_EQ(inputs[1].buffer->frameLength(), 3u * 1000);
    // The stamp is where the chunk begins on the input timeline, even though the buffer opens with
    // frames held over from the chunk before.
    EXPECT_EQ(inputs[1].bufferStartTime.value, 100);
    EXPECT_EQ(inputs[2].buffer->frameLength(), 3u * 10);
    EXPECT_EQ(inputs[2].bufferStartTime.value, 1100);
    // Each sample is repeated three times, so output index 3 is the first copy of the second input
    // sample, bytes 2 and 3.
    EXPECT_FLOAT_EQ(inputs[0].buffer->floatChannelData(0)[3], float(0x0302) / 32768.0f);
}

TEST(StreamFeeder, DropsAChunkWhoseConversionYieldsNothingButKeepsTheTimeline)
{
    struct Case {
        const char* name;
        std::size_t holdBack;
        FakeConverter::Outcome outcome;
        std::size_t drained;
    };
    // With 150 held back, the first 100 frames yield nothing. The next 200 bring the store to 300,
    // so 150 come out then and 150 at the drain. In the error row no run yields output, so no
    // input is expected.
    for (const Case& test : {Case{"held back", 150, FakeConverter::Outcome::converts, 1},
                             Case{"error", 0, FakeConverter::Outcome::fails, 0}}) {
        SCOPED_TRACE(test.name);
        FakeConverterFiles files(test.holdBack, test.outcome);
        auto stream = std::make_shared<AnalyzerInputStream>();
        const std::shared_ptr<StreamFeeder> feeder = StreamFeeder::make(analyzerFormat, stream, files);
        ASSERT_NE(feeder, nullptr);
        feeder->feed(bytes(200));
        EXPECT_EQ(feeder->framesFed(), 0);
        feeder->feed(bytes(400));
        feeder->drain();

        const std::vector<AnalyzerInput> inputs = takeAll(*stream);
        const std::size_t converted = test.outcome == FakeConverter::Outcome::converts ? 1 : 0;
        ASSERT_EQ(inputs.size(), converted + test.drained);
        // Only the 200 frames of the chunk that produced output are counted. The dropped 100 still
        // move the timeline, which is why the next input starts at 100 and the drain at 300.
        EXPECT_EQ(feeder->framesFed(), std::int64_t(converted * 200));
        if (converted) {
            EXPECT_EQ(inputs[0].bufferStartTime.value, 100);
            EXPECT_EQ(inputs[0].buffer->frameLength(), 3u * 150);
            EXPECT_EQ(inputs[1].bufferStartTime.value, 300);
            EXPECT_EQ(inputs[1].buffer->frameLength(), 3u * 150);
        }
    }
}

TEST(StreamFeeder, CannotBeBuiltWithoutAConverterToTheAnalyzerFormat)
{
    platform::SimAudioFiles noConverters;
    // The same service is enough for the pass-through tests, so the null result comes from needing
    // a conversion that it can't provide.
    EXPECT_EQ(StreamFeeder::make(analyzerFormat, std::make_shared<AnalyzerInputStream>(), noConverters), nullptr);
}

}  // namespace
}  // namespace ostrel
