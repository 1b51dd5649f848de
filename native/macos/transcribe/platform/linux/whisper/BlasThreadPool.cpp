#include "platform/linux/whisper/BlasThreadPool.hpp"

#include <dlfcn.h>

namespace ostrel::platform::whisper {

void stopBlasThreadPoolUntilNeeded()
{
    // The network loads OpenBLAS itself, starting no pool; one that runs before main came with a
    // library linked against libblas.so.3 (pocketsphinx's sphinxbase), which Debian points at
    // OpenBLAS once it is installed. Looked up, not linked, so that nothing is loaded for it.
    // This is OpenBLAS's own fork preparation: it joins the pool's threads and marks the pool as
    // not started.
    if (void* shutdown = dlsym(RTLD_DEFAULT, "blas_thread_shutdown_"))
        reinterpret_cast<int (*)()>(shutdown)();
}

}  // namespace ostrel::platform::whisper
