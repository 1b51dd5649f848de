#pragma once

// Products with weights held as IEEE half-precision floats. A decoder step reads every weight of
// the decoder once for a single token, so that step's time is the time to read them: halves are
// half the bytes. The arithmetic stays in single precision. Needs F16C, AVX2 and FMA (x86-64
// since 2013); halfKernelsAvailable() says whether this CPU has them, and nothing else here may
// be called where it has not.

#include <cstddef>
#include <cstdint>

namespace ostrel::platform::whisper {

bool halfKernelsAvailable();

// For output rows o in [first, end) of w (each `inputs` halves) and rows r < rows of in (stride
// inputs): out[r * ldOut + o] = sum_i w[o][i] in[r][i], added to what out holds when accumulate.
void halfProducts(const std::uint16_t* w, int inputs, std::size_t first, std::size_t end, const float* in, int rows,
                  float* out, int ldOut, bool accumulate);

void halvesToFloats(const std::uint16_t* in, std::size_t count, float* out);
// Rounded to nearest, ties to even.
void floatsToHalves(const float* in, std::size_t count, std::uint16_t* out);

}  // namespace ostrel::platform::whisper
