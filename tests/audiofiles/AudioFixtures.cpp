/*
 * Builds audio test inputs and measures results. ffmpeg and ffprobe run through the shell to make
 * files and inspect them independently of the reader under test, while tone synthesises buffers in
 * memory. readAll drains a reader and relies on samples to turn each buffer into plain floats per
 * channel, which peakOf and rmsOf can then measure.
 */
#include "AudioFixtures.hpp"

#include <algorithm>
#include <cmath>

#include "support/Files.hpp"
#include "support/Shell.hpp"

namespace ostrel::testing {

using platform::AudioFormat;
using platform::PCMBuffer;
using platform::SampleType;

bool makeWithFfmpeg(const std::string& source, const std::string& options, const std::string& path)
{
    // The options text goes in unquoted so that the shell splits it into separate arguments;
    // source and path are quoted and stay one argument each. -y lets ffmpeg overwrite a file
    // already at path.
    return runQuietly("ffmpeg -nostdin -loglevel quiet -y -f lavfi -i " + shellQuoted(source) + " " + options + " " +
                      shellQuoted(path));
}

std::string probeStream(const std::string& path, const std::string& entry)
{
    std::string out = outputOf("ffprobe -v quiet -select_streams a:0 -show_entries stream=" + entry +
                               " -of default=noprint_wrappers=1:nokey=1 " + shellQuoted(path));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Mixing down to mono keeps the byte count independent of the channel count: a stereo file of 1000
// frames gives 1000 bytes, not 2000.
std::int64_t framesDecodedByFfmpeg(const std::string& path)
{
    // One byte per frame: mono, unsigned 8-bit.
    return std::int64_t(
        outputOf("ffmpeg -nostdin -loglevel quiet -i " + shellQuoted(path) + " -ac 1 -c:a pcm_u8 -f u8 -").size());
}

ReadResult readAll(platform::AudioFileReader& reader, const AudioFormat& format, std::uint32_t framesPerRead)
{
    ReadResult result;
    // Sized before the first read, so a file without frames still yields one empty vector per
    // channel.
    result.channels.resize(format.channelCount());
    const std::shared_ptr<PCMBuffer> buffer = PCMBuffer::make(format, framesPerRead);
    for (;;) {
        // A failed read keeps the frames gathered so far and only clears ok.
        if (!reader.read(*buffer)) {
            result.ok = false;
            return result;
        }
        // A successful read of zero frames marks the end; a short but nonempty buffer does not
        // stop the loop.
        if (buffer->frameLength() == 0) return result;
        for (std::uint32_t channel = 0; channel < format.channelCount(); ++channel) {
            const std::vector<float> values = samples(*buffer, channel);
            result.channels[channel].insert(result.channels[channel].end(), values.begin(), values.end());
        }
    }
}

// The phase follows from firstFrame, so consecutive buffers join without a jump if each call
// passes the total number of frames before it.
std::shared_ptr<PCMBuffer> tone(const AudioFormat& format, std::uint32_t frames, std::int64_t firstFrame,
                                double frequency, double peak)
{
    std::shared_ptr<PCMBuffer> buffer = PCMBuffer::make(format, frames);
    buffer->setFrameLength(frames);
    const std::uint32_t channels = format.channelCount();
    const std::uint32_t stride = format.isInterleaved() ? channels : 1;
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        const double value =
            peak * std::sin(2 * M_PI * frequency * double(firstFrame + frame) / format.sampleRate());
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            const std::uint32_t array = format.isInterleaved() ? 0 : channel;
            // For stereo, frame 3 of channel 1 is index 7 of array 0 when interleaved, and index 3
            // of array 1 otherwise.
            const std::size_t index = std::size_t(frame) * stride + (format.isInterleaved() ? channel : 0);
            if (format.sampleType() == SampleType::float32) {
                buffer->floatChannelData(array)[index] = float(value);
            } else {
                // Full scale 1.0 becomes 32767, so peak must not exceed 1 for 16-bit formats.
                buffer->int16ChannelData(array)[index] = std::int16_t(std::lround(value * 32767));
            }
        }
    }
    return buffer;
}

std::vector<float> samples(const PCMBuffer& buffer, std::uint32_t channel)
{
    const AudioFormat& format = buffer.format();
    const std::uint32_t stride = format.isInterleaved() ? format.channelCount() : 1;
    const std::uint32_t array = format.isInterleaved() ? 0 : channel;
    const std::uint32_t offset = format.isInterleaved() ? channel : 0;
    std::vector<float> values;
    for (std::uint32_t frame = 0; frame < buffer.frameLength(); ++frame) {
        const std::size_t index = std::size_t(frame) * stride + offset;
        // Dividing by 32768 maps -32768 to exactly -1; a 32767 written by tone reads back slightly
        // below 1.
        values.push_back(format.sampleType() == SampleType::float32 ? buffer.floatChannelData(array)[index]
                                                                    : buffer.int16ChannelData(array)[index] / 32768.0f);
    }
    return values;
}

float peakOf(const std::vector<float>& values, std::size_t from, std::size_t to)
{
    float peak = 0;
    for (std::size_t i = from; i < std::min(to, values.size()); ++i) peak = std::max(peak, std::fabs(values[i]));
    return peak;
}

double rmsOf(const std::vector<float>& values, std::size_t from, std::size_t to)
{
    to = std::min(to, values.size());
    // Covers an empty or reversed range as well as a start past the end, and keeps the division
    // below from dividing by zero.
    if (to <= from) return 0;
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(values[i]) * values[i];
    return std::sqrt(sum / double(to - from));
}

}  // namespace ostrel::testing
