#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::testing {

// The bytes of a 16-bit integer PCM WAV file holding the interleaved samples.
std::string pcm16Wav(std::uint32_t sampleRate, std::uint16_t channels, const std::vector<std::int16_t>& samples);
// The samples of a 16-bit PCM WAV file's data chunk; none when it has none.
std::vector<std::int16_t> pcm16Samples(const std::string& bytes);

}  // namespace ostrel::testing
