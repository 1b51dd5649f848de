/*
 * Bytes gather in leftover_ until they make whole frames; feed then wraps these as 16-bit samples,
 * sends them through the converter if there is one, and yields the result with a start time.
 * framesSeen_ is the clock for those times, while framesFed_ counts the frames of buffers that
 * were yielded. The converter keeps some signal between chunks, so one converter serves the whole
 * stream, and drain must follow the last feed to fetch the rest. The counters and leftover_ have
 * no lock.
 */
#include "transcription/StreamFeeder.hpp"

#include <cstring>
#include <limits>

#include "transcription/StreamAudio.hpp"

namespace ostrel {

using platform::AudioFormat;
using platform::PCMBuffer;

std::shared_ptr<StreamFeeder> StreamFeeder::make(const std::optional<AudioFormat>& analyzerFormat,
                                                 std::shared_ptr<platform::AnalyzerInputStream> continuation,
                                                 platform::AudioFiles& audioFiles)
{
    const std::optional<AudioFormat> inputFormat =
        AudioFormat::make(platform::SampleType::int16, StreamAudio::sampleRate, StreamAudio::channels, true);
    if (!inputFormat) return nullptr;
    // A null converter is the mark for pass-through: convert hands the input back as it is, and
    // drain has nothing to fetch.
    if (!analyzerFormat || *analyzerFormat == *inputFormat) {
        return std::shared_ptr<StreamFeeder>(new StreamFeeder(*inputFormat, *inputFormat, nullptr, std::move(continuation)));
    }
    std::unique_ptr<platform::AudioConverter> converter = audioFiles.makeConverter(*inputFormat, *analyzerFormat);
    if (!converter) return nullptr;
    return std::shared_ptr<StreamFeeder>(
        new StreamFeeder(*inputFormat, *analyzerFormat, std::move(converter), std::move(continuation)));
}

StreamFeeder::StreamFeeder(AudioFormat inputFormat, AudioFormat outputFormat,
                           std::unique_ptr<platform::AudioConverter> converter,
                           std::shared_ptr<platform::AnalyzerInputStream> continuation)
    : inputFormat_(inputFormat),
      outputFormat_(outputFormat),
      converter_(std::move(converter)),
      continuation_(std::move(continuation))
{
}

void StreamFeeder::feed(std::span<const std::uint8_t> chunk)
{
    // With 2 bytes a frame, a chunk of 5 bytes gives 2 frames and leaves 1 byte; a next chunk of 3
    // bytes then makes 4 bytes, again 2 frames.
    leftover_.insert(leftover_.end(), chunk.begin(), chunk.end());
    const std::size_t frames = leftover_.size() / StreamAudio::bytesPerFrame;
    if (frames == 0) return;
    const std::shared_ptr<PCMBuffer> input = inputBuffer(frames);
    // The frames are used up whether or not they could be wrapped; only a split frame's first
    // byte is carried over.
    leftover_.erase(leftover_.begin(), leftover_.begin() + std::ptrdiff_t(frames * StreamAudio::bytesPerFrame));
    if (!input) return;
    // Taken before framesSeen_ grows, so the stamp is that of the buffer's first frame: two full
    // reads of 32768 frames start at 0 and at 32768/16000 = 2.048 s.
    const platform::MediaTime start = timelinePosition();
    // Counted before the conversion, so a chunk that gives no output still takes up its time and
    // later stamps do not slide back.
    framesSeen_ += std::int64_t(frames);
    const std::shared_ptr<PCMBuffer> converted = convert(input);
    if (!converted) return;
    framesFed_ += std::int64_t(frames);
    continuation_->yield(platform::AnalyzerInput{converted, start});
}

std::shared_ptr<PCMBuffer> StreamFeeder::inputBuffer(std::size_t frames) const
{
    // Buffer lengths are 32-bit; without this check the casts below would wrap, and 2^32 + 1
    // frames would ask for a buffer of 1.
    if (frames > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    std::shared_ptr<PCMBuffer> buffer = PCMBuffer::make(inputFormat_, std::uint32_t(frames));
    if (!buffer) return nullptr;
    std::int16_t* samples = buffer->int16ChannelData(0);
    if (samples == nullptr || !buffer->setFrameLength(std::uint32_t(frames))) return nullptr;
    // Little-endian bytes, low byte first, whatever the machine's own order.
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const std::uint16_t low = leftover_[2 * frame];
        const std::uint16_t high = leftover_[2 * frame + 1];
        // The bytes 0x00 0x80 make 0x8000, which becomes -32768 as a signed sample; 0xFF 0xFF
        // becomes -1.
        samples[frame] = std::int16_t(low | (high << 8));
    }
    return buffer;
}

std::shared_ptr<PCMBuffer> StreamFeeder::convert(const std::shared_ptr<PCMBuffer>& input)
{
    if (!converter_) return input;
    const double ratio = outputFormat_.sampleRate() / inputFormat_.sampleRate();
    // The extra 1024 frames leave room for signal held back from earlier chunks. From 16 kHz to 48
    // kHz, 32768 frames ask for 3 * 32768 + 1024 = 99328.
    const double capacity = ratio * double(input->frameLength()) + 1024;
    // Compared as doubles, before the cast: converting a double that does not fit the integer type
    // is undefined.
    if (capacity > double(std::numeric_limits<std::uint32_t>::max())) return nullptr;
    const std::shared_ptr<PCMBuffer> output = PCMBuffer::make(outputFormat_, std::uint32_t(capacity));
    if (!output) return nullptr;
    // The converter may ask for input more than once in a call; without this flag the same chunk
    // would go in again.
    bool handedOver = false;
    // noDataNow, not endOfStream: what the converter holds back comes out with the next chunk.
    const platform::ConverterOutputStatus status =
        converter_->convert(*output, [&](platform::ConverterInputStatus& inputStatus) -> std::shared_ptr<PCMBuffer> {
            if (handedOver) {
                inputStatus = platform::ConverterInputStatus::noDataNow;
                return nullptr;
            }
            handedOver = true;
            inputStatus = platform::ConverterInputStatus::haveData;
            return input;
        });
    // An empty output need not be a failure, as the converter may have kept the samples; either
    // way there is no buffer to yield.
    if (status == platform::ConverterOutputStatus::error || output->frameLength() == 0) return nullptr;
    return output;
}

void StreamFeeder::drain()
{
    if (!converter_) return;
    // Written as a negated "less than" so that a rate that is not a number is refused too, before
    // the cast.
    if (!(outputFormat_.sampleRate() < double(std::numeric_limits<std::uint32_t>::max()))) return;
    const std::shared_ptr<PCMBuffer> output = PCMBuffer::make(outputFormat_, std::uint32_t(outputFormat_.sampleRate()));
    if (!output) return;
    const platform::ConverterOutputStatus status =
        converter_->convert(*output, [](platform::ConverterInputStatus& inputStatus) -> std::shared_ptr<PCMBuffer> {
            // Unlike noDataNow in convert, this tells the converter that no more input will come,
            // so it can let go of its tail.
            inputStatus = platform::ConverterInputStatus::endOfStream;
            return nullptr;
        });
    if (status == platform::ConverterOutputStatus::error || output->frameLength() == 0) return;
    continuation_->yield(platform::AnalyzerInput{output, timelinePosition()});
}

platform::MediaTime StreamFeeder::timelinePosition() const
{
    return platform::MediaTime{framesSeen_, StreamAudio::timescale};
}

}  // namespace ostrel
