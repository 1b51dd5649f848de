/*
 * Checks the sample converter through its pull interface, where each convert call fills an output
 * buffer and asks a block for input as needed. Feed plays the input side and counts how often it
 * is asked; Collected joins the outputs as floats. The tests then compare frame counts, levels and
 * statuses, which together show whether signal is lost, repeated or held back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "AudioFixtures.hpp"
#include "platform/ffmpeg/FfmpegAudioFiles.hpp"

namespace ostrel::testing {
namespace {

using platform::AudioFormat;
using platform::ConverterInputStatus;
using platform::ConverterOutputStatus;
using platform::PCMBuffer;
using platform::SampleType;

// The two formats differ in sample type, rate, channel count and layout, so converting between
// them exercises each of these at once.
const AudioFormat kLive = *AudioFormat::make(SampleType::int16, 16000, 1, true);
const AudioFormat kStereo48k = *AudioFormat::make(SampleType::float32, 48000, 2, false);

// An input block over a queue of buffers: each is handed out once with haveData, then the block
// answers noDataNow, or endOfStream once told the input has ended.
struct Feed {
    std::deque<std::shared_ptr<PCMBuffer>> queued;
    bool ended = false;
    int calls = 0;

    // The block points back at this Feed, so the Feed must outlive it. The queue and the count
    // live here, so a new block for each convert call carries on where the last one stopped.
    platform::ConverterInputBlock block()
    {
        return [this](ConverterInputStatus& status) -> std::shared_ptr<PCMBuffer> {
            ++calls;
            if (queued.empty()) {
                status = ended ? ConverterInputStatus::endOfStream : ConverterInputStatus::noDataNow;
                return nullptr;
            }
            status = ConverterInputStatus::haveData;
            std::shared_ptr<PCMBuffer> next = queued.front();
            queued.pop_front();
            return next;
        };
    }
};

struct Collected {
    std::vector<std::vector<float>> channels;
    void add(const PCMBuffer& buffer)
    {
        // Buffers added to one Collected share a channel count, so the resize makes the channels
        // once and later leaves them as they are.
        channels.resize(buffer.format().channelCount());
        for (std::uint32_t c = 0; c < channels.size(); ++c) {
            const std::vector<float> values = samples(buffer, c);
            channels[c].insert(channels[c].end(), values.begin(), values.end());
        }
    }
    std::size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
};

class AudioConverterTest : public ::testing::Test {
protected:
    platform::FfmpegAudioFiles files;
};

TEST_F(AudioConverterTest, ChunkByChunkPlusTheDrainGivesTheWholeResampledSignal)
{
    const struct {
        AudioFormat from;
        AudioFormat to;
    } cases[] = {{kLive, kStereo48k}, {kStereo48k, kLive}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from.sampleRate());
        const auto converter = files.makeConverter(c.from, c.to);
        ASSERT_NE(converter, nullptr);
        const double ratio = c.to.sampleRate() / c.from.sampleRate();
        // A tenth of a second: 1600 frames at 16 kHz, 4800 at 48 kHz.
        const std::uint32_t chunk = std::uint32_t(c.from.sampleRate() / 10);
        Feed feed;
        Collected out;
        std::int64_t fed = 0;
        for (int i = 0; i < 20; ++i) {
            // Starting each tone at the frames fed so far keeps the sine unbroken across chunks; a
            // jump in phase would disturb the levels measured below.
            feed.queued.push_back(tone(c.from, chunk, fed, 440, 0.5));
            fed += chunk;
            // The 1024 spare frames keep the output from filling up, so the call ends because the
            // input ran dry and not with haveData.
            const auto output = PCMBuffer::make(c.to, std::uint32_t(ratio * chunk) + 1024);
            EXPECT_EQ(converter->convert(*output, feed.block()), ConverterOutputStatus::inputRanDry);
            out.add(*output);
        }
        // noDataNow left the resampler's history in place: some of the signal is still held back.
        const std::size_t beforeDrain = out.frames();
        EXPECT_LT(double(beforeDrain), ratio * double(fed));
        feed.ended = true;
        // One second of room is plenty for the tail, so a single call fetches it whole.
        const auto drain = PCMBuffer::make(c.to, std::uint32_t(c.to.sampleRate()));
        EXPECT_EQ(converter->convert(*drain, feed.block()), ConverterOutputStatus::haveData);
        EXPECT_GT(drain->frameLength(), 0u);
        out.add(*drain);
        // Twenty chunks are 2 s of signal: 96000 frames at 48 kHz or 32000 at 16 kHz, give or take
        // 2 for rounding.
        EXPECT_NEAR(double(out.frames()), ratio * double(fed), 2);
        // Mono is copied to each channel and channels are averaged into mono: the level holds.
        for (const std::vector<float>& channel : out.channels) {
            EXPECT_NEAR(peakOf(channel, 1000), 0.5, 0.02);
            // A sine's RMS is its amplitude over the square root of 2, here about 0.354. The first
            // and last 1000 frames are left out, where the resampler's edges show.
            EXPECT_NEAR(rmsOf(channel, 1000, out.frames() - 1000), 0.5 / std::sqrt(2.0), 0.01);
        }
        // Past the end there is nothing more, and the block is not asked again.
        const int calls = feed.calls;
        EXPECT_EQ(converter->convert(*drain, feed.block()), ConverterOutputStatus::endOfStream);
        EXPECT_EQ(drain->frameLength(), 0u);
        EXPECT_EQ(feed.calls, calls);
    }
}

TEST_F(AudioConverterTest, AFullOutputStopsThePullAndTheRestComesOutLater)
{
    const auto converter = files.makeConverter(kLive, kStereo48k);
    ASSERT_NE(converter, nullptr);
    Feed feed;
    feed.queued.push_back(tone(kLive, 1600, 0, 440, 0.5));
    feed.queued.push_back(tone(kLive, 1600, 1600, 440, 0.5));
    // Far smaller than the 4800 frames one chunk makes, so the converter has to keep the rest
    // between calls.
    const auto small = PCMBuffer::make(kStereo48k, 1000);

    EXPECT_EQ(converter->convert(*small, feed.block()), ConverterOutputStatus::haveData);
    EXPECT_EQ(small->frameLength(), 1000u);
    // The output was full after the first chunk, so the second must still be in the queue.
    EXPECT_EQ(feed.calls, 1);
    std::size_t total = small->frameLength();
    // The first chunk makes about 4800 frames: the next four calls are served without input.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(converter->convert(*small, feed.block()), ConverterOutputStatus::haveData);
        total += small->frameLength();
    }
    // Four calls have given 4000 frames, all of them from that one chunk.
    EXPECT_EQ(feed.calls, 1);
    ConverterOutputStatus status;
    while ((status = converter->convert(*small, feed.block())) == ConverterOutputStatus::haveData) {
        total += small->frameLength();
    }
    EXPECT_EQ(status, ConverterOutputStatus::inputRanDry);
    // The call that ran dry may have written some frames before it did, so they count too.
    total += small->frameLength();
    // One call for each of the two chunks and one that was answered with noDataNow.
    EXPECT_EQ(feed.calls, 3);
    feed.ended = true;
    while ((status = converter->convert(*small, feed.block())) == ConverterOutputStatus::haveData) {
        total += small->frameLength();
    }
    // While draining, a partly filled buffer still counts as haveData; endOfStream comes with an
    // empty one, so nothing is added for it.
    EXPECT_EQ(status, ConverterOutputStatus::endOfStream);
    EXPECT_NEAR(double(total), 3 * 3200, 2);
}

TEST_F(AudioConverterTest, InputOrOutputOfTheWrongFormatIsAnError)
{
    // The resampler counts whole hertz only.
    EXPECT_EQ(files.makeConverter(kLive, *AudioFormat::make(SampleType::float32, 44100.5, 1, false)), nullptr);
    // Makes a new converter for each try, so one error cannot colour the next.
    const auto wrongInput = [&](std::shared_ptr<PCMBuffer> given) {
        const auto converter = files.makeConverter(kLive, kStereo48k);
        const auto output = PCMBuffer::make(kStereo48k, 4096);
        const platform::ConverterInputBlock block = [given](ConverterInputStatus& status) {
            status = ConverterInputStatus::haveData;
            return given;
        };
        return converter->convert(*output, block);
    };
    // The block says haveData but gives no buffer.
    EXPECT_EQ(wrongInput(nullptr), ConverterOutputStatus::error);
    EXPECT_EQ(wrongInput(tone(kStereo48k, 100, 0, 440, 0.5)), ConverterOutputStatus::error);

    const auto converter = files.makeConverter(kLive, kStereo48k);
    Feed feed;
    feed.queued.push_back(tone(kLive, 100, 0, 440, 0.5));
    const auto wrongOutput = PCMBuffer::make(kLive, 4096);
    EXPECT_EQ(converter->convert(*wrongOutput, feed.block()), ConverterOutputStatus::error);
    // The output's format is checked before any input is pulled, so the queued buffer is not lost.
    EXPECT_EQ(feed.calls, 0);
}

}  // namespace
}  // namespace ostrel::testing
