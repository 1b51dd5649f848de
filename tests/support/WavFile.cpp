/*
 * Writes and reads 16-bit PCM WAV data in memory. pcm16Wav puts a fixed 44-byte header before the
 * samples; pcm16Samples steps from chunk to chunk until it meets the data chunk, without looking
 * at the format. Both work byte by byte, so the host's byte order does not matter.
 */
#include "support/WavFile.hpp"

#include <algorithm>

namespace ostrel::testing {

namespace {

void appendLittleEndian(std::string& bytes, std::uint32_t value, std::size_t count)
{
    for (std::size_t index = 0; index < count; ++index) bytes.push_back(static_cast<char>((value >> (8 * index)) & 0xff));
}

}  // namespace

std::string pcm16Wav(std::uint32_t sampleRate, std::uint16_t channels, const std::vector<std::int16_t>& samples)
{
    const std::uint32_t blockAlign = 2u * channels;
    const auto dataSize = static_cast<std::uint32_t>(samples.size() * 2);
    std::string bytes = "RIFF";
    // The RIFF size leaves out the file's first 8 bytes: 44 - 8 = 36, so three samples give 36 + 6
    // = 42.
    appendLittleEndian(bytes, 36 + dataSize, 4);
    bytes += "WAVEfmt ";
    appendLittleEndian(bytes, 16, 4);
    appendLittleEndian(bytes, 1, 2);  // integer PCM
    appendLittleEndian(bytes, channels, 2);
    appendLittleEndian(bytes, sampleRate, 4);
    appendLittleEndian(bytes, sampleRate * blockAlign, 4);
    appendLittleEndian(bytes, blockAlign, 2);
    appendLittleEndian(bytes, 16, 2);
    bytes += "data";
    appendLittleEndian(bytes, dataSize, 4);
    for (const std::int16_t sample : samples) appendLittleEndian(bytes, static_cast<std::uint16_t>(sample), 2);
    return bytes;
}

std::vector<std::int16_t> pcm16Samples(const std::string& bytes)
{
    const auto littleEndian = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t index = 0; index < 4; ++index) value |= std::uint32_t(std::uint8_t(bytes[at + index])) << (8 * index);
        return value;
    };
    // Starts behind the 12 bytes of RIFF, size and WAVE; each step passes an 8-byte chunk header
    // and its content.
    for (std::size_t at = 12; at + 8 <= bytes.size(); at += 8 + std::size_t(littleEndian(at + 4))) {
        if (bytes.compare(at, 4, "data") != 0) continue;
        // A size that runs past the file is cut to the bytes present; the loop below drops an odd
        // last byte.
        const std::size_t end = std::min(bytes.size(), at + 8 + std::size_t(littleEndian(at + 4)));
        std::vector<std::int16_t> samples;
        for (std::size_t index = at + 8; index + 1 < end; index += 2)
            samples.push_back(std::int16_t(std::uint8_t(bytes[index]) | std::uint8_t(bytes[index + 1]) << 8));
        return samples;
    }
    return {};
}

}  // namespace ostrel::testing
