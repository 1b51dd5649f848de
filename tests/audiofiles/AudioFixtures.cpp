#include "AudioFixtures.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ostrel::test {

using platform::AudioFormat;
using platform::PCMBuffer;
using platform::SampleType;

namespace {

std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

ScratchFolder::ScratchFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-audiofiles-XXXXXX").string();
    folder_ = mkdtemp(pattern.data());
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

bool runQuietly(const std::string& command)
{
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

bool makeWithFfmpeg(const std::string& source, const std::string& options, const std::string& path)
{
    return runQuietly("ffmpeg -nostdin -loglevel quiet -y -f lavfi -i " + quoted(source) + " " + options + " " +
                      quoted(path));
}

std::string probeStream(const std::string& path, const std::string& entry)
{
    const std::string command = "ffprobe -v quiet -select_streams a:0 -show_entries stream=" + entry +
                                " -of default=noprint_wrappers=1:nokey=1 " + quoted(path) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe)) out += chunk;
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::vector<std::string> topLevelBoxes(const std::string& path)
{
    const std::string bytes = readBytes(path);
    std::vector<std::string> boxes;
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        auto byte = [&](std::size_t i) { return std::uint64_t(std::uint8_t(bytes[i])); };
        std::uint64_t size = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        boxes.push_back(bytes.substr(at + 4, 4));
        if (size == 1 && at + 16 <= bytes.size()) {
            size = 0;
            for (std::size_t i = 8; i < 16; ++i) size = size << 8 | byte(at + i);
        }
        if (size < 8) break;
        at += size;
    }
    return boxes;
}

void writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

ReadResult readAll(platform::AudioFileReader& reader, const AudioFormat& format, std::uint32_t framesPerRead)
{
    ReadResult result;
    result.channels.resize(format.channelCount());
    const std::shared_ptr<PCMBuffer> buffer = PCMBuffer::make(format, framesPerRead);
    for (;;) {
        if (!reader.read(*buffer)) {
            result.ok = false;
            return result;
        }
        if (buffer->frameLength() == 0) return result;
        for (std::uint32_t channel = 0; channel < format.channelCount(); ++channel) {
            const std::vector<float> values = samples(*buffer, channel);
            result.channels[channel].insert(result.channels[channel].end(), values.begin(), values.end());
        }
    }
}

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
            const std::size_t index = std::size_t(frame) * stride + (format.isInterleaved() ? channel : 0);
            if (format.sampleType() == SampleType::float32) {
                buffer->floatChannelData(array)[index] = float(value);
            } else {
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
    if (to <= from) return 0;
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(values[i]) * values[i];
    return std::sqrt(sum / double(to - from));
}

StandardErrorCapture::StandardErrorCapture()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-stderr-XXXXXX").string();
    const int descriptor = mkstemp(pattern.data());
    file_ = pattern;
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(descriptor, 2);
    ::close(descriptor);
}

StandardErrorCapture::~StandardErrorCapture()
{
    finish();
}

std::string StandardErrorCapture::finish()
{
    if (saved_ < 0) return {};
    std::fflush(stderr);
    dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    const std::string written = readBytes(file_);
    unlink(file_.c_str());
    return written;
}

}  // namespace ostrel::test
