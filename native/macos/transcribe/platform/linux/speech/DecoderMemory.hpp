#pragma once

// How many decoders the memory left to this process holds. The engine ends the process when an
// allocation fails, and a cgroup's limit kills it, so a pool must not load more than fit.

#include <cstdint>

#include "platform/linux/speech/PocketsphinxDecoder.hpp"
#include "platform/linux/speech/UsableMemory.hpp"

namespace ostrel::platform {

// The size of a model's files: what a decoder loaded from them costs grows with it.
std::uint64_t modelFileBytes(const PocketsphinxModelFiles& files);

// At most wanted, at least 1 (one decoder is the least a file needs, whatever it costs).
unsigned decodersThatFit(const MemoryHeadroom& headroom, std::uint64_t modelBytes, unsigned wanted);

}  // namespace ostrel::platform
