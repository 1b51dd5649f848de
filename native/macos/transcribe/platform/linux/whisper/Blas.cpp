#include "platform/linux/whisper/Blas.hpp"

#if defined(OSTREL_WHISPER_BLIS)
#include <blis.h>
#else
extern "C" void openblas_set_num_threads(int threads);
#endif

namespace ostrel::platform::whisper {

void setBlasThreads(int threads)
{
#if defined(OSTREL_WHISPER_BLIS)
    bli_thread_set_num_threads(threads);
#else
    openblas_set_num_threads(threads);
#endif
}

}  // namespace ostrel::platform::whisper
