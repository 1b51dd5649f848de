#pragma once

// OpenBLAS starts its thread pool as it loads: loaded with the program (as the libblas.so.3 a
// library links against), before main, with threads that take every signal.
// The program must stay single-threaded until a confined copy has confined itself, and the stop
// signals must reach only their dispatcher, so the pool is stopped first thing; OpenBLAS starts it
// again on the first matrix work that wants threads, from a thread that has the program's signal
// mask and confinement. BLIS starts its threads per call and needs nothing.

namespace ostrel::platform::whisper {

void stopBlasThreadPoolUntilNeeded();

}  // namespace ostrel::platform::whisper
