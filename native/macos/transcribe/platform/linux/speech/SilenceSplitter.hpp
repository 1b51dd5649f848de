#pragma once

// Where long audio can be cut into pieces that decode independently: in the middle of a quiet
// stretch, so that no word is split and each piece's utterances are those of the whole.

#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrel::platform::SilenceSplitter {

// A stretch shorter than this (in 10 ms frames) may be a pause inside a word or between words the
// decoder would join into one utterance.
inline constexpr std::size_t minimumQuietFrames = 30;

// A sample position strictly inside the audio (16 kHz mono) near `target`, at most `reach` samples
// away: the middle of the quiet stretch nearest the target, so that pieces cut there cost about
// the same to decode. Without such a stretch, the middle of the quietest 0.3 s within reach: the
// audio must be cut somewhere for memory to stay bounded, and there a word is least likely.
// Quiet is judged against the levels of these samples alone.
std::size_t cutNear(std::span<const std::int16_t> samples, std::size_t target, std::size_t reach);

}  // namespace ostrel::platform::SilenceSplitter
