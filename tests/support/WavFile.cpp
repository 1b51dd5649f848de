/*
 * Builds a WAV file in memory: a 44-byte header of little-endian fields, then the samples in the
 * order given.
 */
#include "support/WavFile.hpp"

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
    // The RIFF size leaves out its own tag and field, 8 of the 44 header bytes: four samples make
    // dataSize 8 and this field 44.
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
    // Through uint16_t the two's complement bits are kept: -2 becomes 0xfffe and is written as fe
    // ff.
    for (const std::int16_t sample : samples) appendLittleEndian(bytes, static_cast<std::uint16_t>(sample), 2);
    return bytes;
}

}  // namespace ostrel::testing
