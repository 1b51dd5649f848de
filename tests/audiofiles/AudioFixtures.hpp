#pragma once

// Fixtures for the audio file tests: files made and probed with the ffmpeg and ffprobe tools, and
// tones to write.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/AudioFiles.hpp"
#include "support/Mpeg4Boxes.hpp"

namespace ostrel::testing {

// Makes a file with the ffmpeg tool from a lavfi source description and output options.
bool makeWithFfmpeg(const std::string& source, const std::string& options, const std::string& path);
// One ffprobe entry of the first audio stream (e.g. "codec_name", "duration"); empty if none.
std::string probeStream(const std::string& path, const std::string& entry);
// The frames the ffmpeg tool decodes from the file at its own rate; damaged packets are skipped.
std::int64_t framesDecodedByFfmpeg(const std::string& path);

// Everything read from the file into buffers of the given format, channel by channel.
struct ReadResult {
    bool ok = true;
    std::vector<std::vector<float>> channels;
    std::size_t frames() const { return channels.empty() ? 0 : channels.front().size(); }
};
ReadResult readAll(platform::AudioFileReader& reader, const platform::AudioFormat& format,
                   std::uint32_t framesPerRead = 4096);

// A buffer holding a sine of the given frequency and peak starting at the given frame.
std::shared_ptr<platform::PCMBuffer> tone(const platform::AudioFormat& format, std::uint32_t frames,
                                          std::int64_t firstFrame, double frequency, double peak);
// Sample values of one channel as floats, whatever the buffer's sample type and layout.
std::vector<float> samples(const platform::PCMBuffer& buffer, std::uint32_t channel);

float peakOf(const std::vector<float>& values, std::size_t from = 0, std::size_t to = SIZE_MAX);
double rmsOf(const std::vector<float>& values, std::size_t from = 0, std::size_t to = SIZE_MAX);

}  // namespace ostrel::testing
