#include "platform/linux/whisper/BlasThreadPool.hpp"

#if !defined(OSTREL_WHISPER_BLIS)
// OpenBLAS's own fork preparation: joins the pool's threads and marks the pool as not started.
extern "C" int blas_thread_shutdown_(void);
#endif

namespace ostrel::platform::whisper {

void stopBlasThreadPoolUntilNeeded()
{
#if !defined(OSTREL_WHISPER_BLIS)
    blas_thread_shutdown_();
#endif
}

}  // namespace ostrel::platform::whisper
