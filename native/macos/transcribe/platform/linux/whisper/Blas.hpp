#pragma once

// The one BLAS the build links (OpenBLAS or BLIS, both through their CBLAS interface), and its
// thread setting, which each library names differently.

#include <cblas.h>

namespace ostrel::platform::whisper {

void setBlasThreads(int threads);

}  // namespace ostrel::platform::whisper
