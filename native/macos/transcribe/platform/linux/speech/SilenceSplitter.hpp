#pragma once

// Where long audio can be cut into pieces that decode independently: in the middle of a quiet
// stretch, so that no word is split and each piece's utterances are those of the whole.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ostrel::platform::SilenceSplitter {

// A stretch shorter than this (in 10 ms frames) may be a pause inside a word or between words the
// decoder would join into one utterance.
inline constexpr std::size_t minimumQuietFrames = 30;

// Sample positions in increasing order, strictly inside the audio (16 kHz mono), that cut it into
// at most `pieces` parts of about even length. Each cut is the middle of the quiet stretch nearest
// its even share, so that the pieces cost about the same to decode; a share with no quiet stretch
// near it gets no cut.
std::vector<std::size_t> cutPoints(std::span<const std::int16_t> samples, std::size_t pieces);

}  // namespace ostrel::platform::SilenceSplitter
