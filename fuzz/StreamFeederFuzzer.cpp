// Live input cut into chunks of any size, fed unconverted or through a converter to a format of
// the input's choosing: buffers come in timeline order, never hold more than the frames fed, and
// unconverted ones carry every whole frame.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "FuzzInput.hpp"
#include "platform/ffmpeg/FfmpegAudioFiles.hpp"
#include "transcription/StreamAudio.hpp"
#include "transcription/StreamFeeder.hpp"

namespace {

using ostrel::platform::AudioFormat;
using ostrel::platform::SampleType;

std::optional<AudioFormat> analyzerFormat(ostrel::fuzz::FuzzInput& input)
{
    const auto choice = input.take<std::uint8_t>();
    if (choice % 4 == 0) return std::nullopt;
    static constexpr double rates[] = {8000, 11025, 16000, 22050, 44100, 48000, 96000, 1, 7, 192000};
    const double rate = rates[input.take<std::uint8_t>() % std::size(rates)];
    const SampleType type = choice & 4 ? SampleType::float32 : SampleType::int16;
    return AudioFormat::make(type, rate, 1 + (choice >> 3) % 3, choice & 0x20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ostrel::platform::FfmpegAudioFiles audioFiles;
    ostrel::fuzz::FuzzInput input(data, size);
    const std::optional<AudioFormat> format = analyzerFormat(input);
    const auto stream = std::make_shared<ostrel::platform::AnalyzerInputStream>();
    const std::shared_ptr<ostrel::StreamFeeder> feeder = ostrel::StreamFeeder::make(format, stream, audioFiles);
    if (!feeder) return 0;
    const bool converted = format && !(*format == *AudioFormat::make(SampleType::int16, 16000, 1, true));

    std::size_t bytes = 0;
    while (!input.empty()) {
        // Chunk lengths up to twice the live read size, so that whole reads and splits both occur.
        const auto length = std::size_t(input.take<std::uint16_t>()) * 2 + input.take<std::uint8_t>() % 2;
        const std::span<const std::uint8_t> chunk = input.takeBytes(length);
        feeder->feed(chunk);
        bytes += chunk.size();
    }
    feeder->drain();
    stream->finish();

    const auto framesGiven = std::int64_t(bytes / ostrel::StreamAudio::bytesPerFrame);
    if (feeder->framesFed() > framesGiven) std::abort();
    std::int64_t previousStart = -1;
    std::int64_t unconvertedFrames = 0;
    while (const std::optional<ostrel::platform::AnalyzerInput> element = stream->next()) {
        const ostrel::platform::MediaTime start = element->bufferStartTime;
        if (start.timescale != ostrel::StreamAudio::timescale || start.value < previousStart || start.value > framesGiven)
            std::abort();
        previousStart = start.value;
        if (!element->buffer || element->buffer->frameLength() == 0) std::abort();
        if (format && !(element->buffer->format() == *format)) std::abort();
        unconvertedFrames += element->buffer->frameLength();
    }
    if (!converted && (unconvertedFrames != framesGiven || feeder->framesFed() != framesGiven)) std::abort();
    return 0;
}
