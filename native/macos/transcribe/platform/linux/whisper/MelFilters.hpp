#pragma once

// The Slaney-style mel filter bank of the model's front end: triangles on the Slaney mel scale
// (linear below 1 kHz, logarithmic above) from 0 to 8 kHz over the 201 bins of a 400-point FFT at
// 16 kHz, each scaled to unit area (2 / its width in Hz).

#include <vector>

namespace ostrel::platform::whisper {

// bins x 201, row-major; computed once per bin count.
const std::vector<float>& melFilters(int bins);

}  // namespace ostrel::platform::whisper
