#include "runtime/StackThread.hpp"

#include <limits.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <memory>

namespace ostrel {

namespace {

void* runBody(void* context)
{
    const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(context));
    (*body)();
    return nullptr;
}

}  // namespace

bool startDetachedThread(std::size_t stackSize, std::function<void()> body)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    auto context = std::make_unique<std::function<void()>>(std::move(body));
    // A helper spends its life parked in reads and waits that may never return, so it must never
    // be the thread a process-wide signal is delivered to: the job's own threads take those (the
    // stop signals only the signal dispatcher takes, synchronously). Signals that belong to the
    // thread that caused them still reach it. The new thread inherits the mask, so it is set here
    // rather than once the thread runs.
    sigset_t processWide;
    sigfillset(&processWide);
    for (int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPIPE, SIGXFSZ})
        sigdelset(&processWide, own);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &processWide, &previous);
    pthread_t thread;
    const bool started =
        pthread_attr_setstacksize(&attributes, std::max<std::size_t>(stackSize, PTHREAD_STACK_MIN)) == 0 &&
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
        pthread_create(&thread, &attributes, runBody, context.get()) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    if (started) context.release();
    return started;
}

}  // namespace ostrel
