#pragma once

// The work between and inside the network's products, split over its threads when there is
// enough of it: the encoder's attention weights and activations, the decoder's products of one
// token. The helper threads are kept between calls; small steps run on the calling thread.

#include <cstddef>
#include <functional>

namespace ostrel::platform::whisper {

void setPartThreads(unsigned threads);

// work(begin, end) over contiguous parts of [0, count), at once on up to the set number of
// threads; each part holds at least minimumPart items.
void forEachPart(std::size_t count, std::size_t minimumPart, const std::function<void(std::size_t, std::size_t)>& work);

}  // namespace ostrel::platform::whisper
