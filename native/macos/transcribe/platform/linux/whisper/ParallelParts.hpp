#pragma once

// The elementwise and per-row work between matrix products, split over the network's threads when
// there is enough of it (the encoder's attention weights and feed-forward activations); small
// steps run on the calling thread, where starting threads would cost more than they save.

#include <cstddef>
#include <functional>

namespace ostrel::platform::whisper {

void setPartThreads(unsigned threads);

// work(begin, end) over contiguous parts of [0, count), at once on up to the set number of
// threads; each part holds at least minimumPart items.
void forEachPart(std::size_t count, std::size_t minimumPart, const std::function<void(std::size_t, std::size_t)>& work);

}  // namespace ostrel::platform::whisper
