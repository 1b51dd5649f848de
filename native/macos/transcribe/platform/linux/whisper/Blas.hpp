#pragma once

// The BLAS the network's matrix work runs on, loaded when a network first needs it. Linked into
// the program, OpenBLAS would start a thread for every CPU as the program loads, on every run and
// whichever job it does, and end the process when an address-space limit leaves no room for them.
// Loaded here it starts none, and it runs each product on its caller's thread: the network splits
// its products over threads of its own, started once it has checked for room.

#include <cblas.h>

namespace ostrel::platform::whisper {

struct BlasFunctions {
    decltype(&cblas_sgemm) sgemm = nullptr;
    decltype(&cblas_sgemv) sgemv = nullptr;
    void (*setThreads)(int) = nullptr;
};

// The loaded library's functions; null when it is not installed. Throws std::bad_alloc when an
// address-space limit leaves no room to load it.
const BlasFunctions* loadBlas();
// The functions of a library loadBlas() has loaded.
const BlasFunctions& blas();

}  // namespace ostrel::platform::whisper
