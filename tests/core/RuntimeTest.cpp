/*
 * Checks the runtime pieces of a job: the latch, the bounded stream, the serial queue, detached
 * threads, stop triggers and the watchdog. The first four are tried inside the test process.
 * Whatever ends a process, or changes how it takes signals, goes through runJob, and the test
 * judges the job by its output lines, exit status and ending signal. A job prints a line once it
 * is ready, and the parent waits for that line before it sends a signal or input, as an earlier
 * one could arrive before the triggers are armed.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "output/JsonLine.hpp"
#include "runtime/AsyncStream.hpp"
#include "runtime/Latch.hpp"
#include "runtime/SerialQueue.hpp"
#include "runtime/SignalSource.hpp"
#include "runtime/StackThread.hpp"
#include "runtime/StopTriggers.hpp"
#include "runtime/Watchdog.hpp"
#include "support/JobRunner.hpp"

namespace ostrel {
namespace {

using testing::JobOptions;
using testing::JobOutcome;
using testing::RunningJob;
using testing::runJob;

TEST(Latch, TripsBeforeTheWaitAreNotLost)
{
    const auto latch = Latch::make();
    latch->trip();
    latch->trip();
    // Two trips came first and two waits follow on the same thread, so a latch that forgot a trip
    // would hang here.
    latch->wait();
    latch->wait();
    std::thread later([latch] { latch->trip(); });
    // This trip comes from another thread and may fall before or after the wait; either order has
    // to let it return.
    latch->wait();
    later.join();
}

// A producer that outruns its consumer waits for room; everything it yields still arrives, in
// order, and neither an element heavier than the capacity nor the end of the stream leaves it
// waiting for ever.
TEST(AsyncStream, ABoundedStreamHoldsTheProducerBackAndLosesNothing)
{
    // Each element is its own weight and the capacity is 10, so 25 could never fit beside anything
    // or even alone.
    AsyncStream<int> stream(10, [](const int& weight) { return std::size_t(weight); });
    std::atomic<int> yielded{0};
    std::thread producer([&] {
        for (int weight : {4, 4, 4, 25, 1}) {
            stream.yield(weight);
            ++yielded;
        }
        stream.finish();
    });
    // 4 + 4 fit; the third 4 would make 12.
    while (yielded < 2) std::this_thread::yield();
    // Nothing is taken before two yields have returned, so 8 of the 10 are in use when the
    // consumer starts. Once finish is called and the stream is empty, next answers nullopt and
    // ends the loop.
    std::vector<int> taken;
    while (std::optional<int> element = stream.next()) taken.push_back(*element);
    producer.join();
    EXPECT_EQ(taken, (std::vector<int>{4, 4, 4, 25, 1}));
}

TEST(AsyncStream, FinishingReleasesAProducerWaitingForRoom)
{
    // Every element weighs 1 and the capacity is 1, so the first yield fills the stream.
    AsyncStream<int> stream(1, [](const int&) { return std::size_t(1); });
    stream.yield(1);
    std::thread producer([&] { stream.yield(2); });
    // The finish may overtake the second yield or find it waiting. In both cases the yield must
    // return, or the join below would hang, and its element is dropped: only the 1 comes out.
    stream.finish();
    producer.join();
    EXPECT_EQ(stream.next(), std::optional<int>(1));
    EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(SerialQueue, RunsWorkInOrderOnOneThreadAndSyncWaits)
{
    SerialQueue queue("test.queue");
    // A plain vector without a lock is enough: only work on the queue's one thread appends to it,
    // and the sync below returns after all of that work, before the test reads it.
    std::vector<int> order;
    std::atomic<bool> offQueue = false;
    for (int item = 0; item < 100; ++item)
        queue.async([&, item] {
            order.push_back(item);
            if (!queue.isCurrent()) offQueue = true;
        });
    bool ranNested = false;
    // The inner sync is called on the queue's own thread and has to run in place; waiting for its
    // turn behind the outer one would be a deadlock.
    queue.sync([&] { queue.sync([&] { ranNested = true; }); });
    EXPECT_TRUE(ranNested);
    EXPECT_EQ(order.size(), 100u);
    for (int item = 0; item < 100; ++item) EXPECT_EQ(order[item], item);
    EXPECT_FALSE(offQueue);
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_EQ(queue.label(), "test.queue");
}

TEST(SerialQueue, DestructionFinishesQueuedWorkEvenFromItsOwnWork)
{
    std::atomic<int> ran = 0;
    {
        // The inner scope destroys the queue right after ten items went in, and the destructor has
        // to run them all before it returns. `ran` lives outside, as the items refer to it.
        SerialQueue queue("finish");
        for (int item = 0; item < 10; ++item) queue.async([&] { ++ran; });
    }
    EXPECT_EQ(ran, 10);

    // The shared holder lets the work destroy the very queue it runs on. The destructor then runs
    // on the queue's thread, where joining that thread would never end.
    auto owned = std::make_shared<std::unique_ptr<SerialQueue>>(std::make_unique<SerialQueue>("self"));
    const auto done = Latch::make();
    (*owned)->async([owned, done] {
        owned->reset();
        done->trip();
    });
    // The trip follows the reset, so this wait returns only if the destructor came back.
    done->wait();
}

TEST(StackThread, StartsADetachedThreadWithTheStackSizeThatTakesOnlyItsOwnSignals)
{
    std::atomic<std::size_t> stackSize = 0;
    // The new thread writes this without a lock; the test reads it only after the latch, which the
    // thread trips last.
    sigset_t blocked;
    sigemptyset(&blocked);
    const auto latch = Latch::make();
    ASSERT_TRUE(startDetachedThread(oneMebibyte, [&] {
        pthread_attr_t attributes;
        // Fills in the attributes of the running thread, so the size read is the one really in use
        // and not the one asked for. The attributes object has to be destroyed afterwards.
        pthread_getattr_np(pthread_self(), &attributes);
        std::size_t size = 0;
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
        stackSize = size;
        // With no new set given, the call changes nothing and only reports the current mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
        latch->trip();
    }));
    latch->wait();
    EXPECT_EQ(stackSize, oneMebibyte);
    // A signal sent to the process goes to some thread that does not block it; blocking these here
    // keeps their handling off detached threads.
    for (int processWide : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD})
        EXPECT_TRUE(sigismember(&blocked, processWide)) << processWide;
    // These usually arise from what the thread itself does, such as a bad access or a write to a
    // closed pipe, and belong to that thread.
    for (int own : {SIGSEGV, SIGPIPE, SIGABRT}) EXPECT_FALSE(sigismember(&blocked, own)) << own;
    sigset_t here;
    // A new thread inherits the mask of its creator, so a mask changed for the start has to be put
    // back in the starting thread.
    pthread_sigmask(SIG_BLOCK, nullptr, &here);
    EXPECT_FALSE(sigismember(&here, SIGTERM)) << "the starting thread's mask is left as it was";
}

// The job arms the triggers, says so, waits on its latch and then ends in an orderly way.
void stopTriggerJob()
{
    const auto latch = Latch::make();
    writeLine({{"armed", armStopTriggers(latch, SystemAudio::signalSources)}});
    latch->wait();
    emit({{"stopped", true}}, 0);
}

TEST(StopTriggers, EndOfInputStopsAndBytesOnInputAreDiscarded)
{
    // Empty input ends at once. The 100000 bytes are more than a Linux pipe holds by default,
    // 65536, so input sent through one gets through only if the job keeps reading.
    for (const std::string& input : {std::string(), std::string(100000, 'z')}) {
        const JobOutcome outcome = runJob(stopTriggerJob, {.standardInput = input});
        EXPECT_EQ(outcome.standardOutput, "{\"armed\":true}\n{\"stopped\":true}\n");
        EXPECT_EQ(outcome.exitStatus, 0);
        EXPECT_EQ(outcome.standardError, "");
    }
}

TEST(StopTriggers, RepeatedSignalsMakeOneOrderlyStop)
{
    for (int signalNumber : {SIGTERM, SIGINT}) {
        JobOptions options;
        options.standardInput = "bytes that mean nothing";
        // Input stays open, so its end cannot be what stops the job; only the signals can.
        options.closeInput = false;
        options.parent = [signalNumber](RunningJob& job) {
            ASSERT_TRUE(job.waitForOutput("{\"armed\":true}\n"));
            kill(job.pid(), signalNumber);
            // The second signal may arrive while the job is already stopping. It must neither add
            // a second line nor cut the first one off by killing the process.
            kill(job.pid(), signalNumber);
            job.waitForOutput("stopped");
        };
        const JobOutcome outcome = runJob(stopTriggerJob, options);
        EXPECT_EQ(outcome.standardOutput, "{\"armed\":true}\n{\"stopped\":true}\n") << signalNumber;
        EXPECT_EQ(outcome.exitStatus, 0);
        EXPECT_EQ(outcome.signal, 0);
    }
}

// A signal handler waits for its thread to come back to the sanitizer or the kernel; a stop
// request must not. Here every thread is parked where a handler could be held back: the main
// thread and a plain thread in reads that never return, another in a wait on the latch.
TEST(StopTriggers, SignalsReachTheJobWhateverItsThreadsAreParkedIn)
{
    for (int signalNumber : {SIGTERM, SIGINT}) {
        JobOptions options;
        options.closeInput = false;
        options.timeout = std::chrono::seconds(10);
        options.parent = [signalNumber](RunningJob& job) {
            ASSERT_TRUE(job.waitForOutput("{\"armed\":true}\n"));
            kill(job.pid(), signalNumber);
            job.waitForOutput("stopped");
        };
        const JobOutcome outcome = runJob(
            [] {
                const auto latch = Latch::make();
                const bool armed = armStopTriggers(latch, SystemAudio::signalSources);
                // Nothing is written to this pipe and its write end stays open, so reads from it
                // neither return data nor reach an end.
                int never[2];
                if (pipe(never) != 0) emit({{"pipe", false}}, 2);
                std::thread([latch] {
                    latch->wait();
                    // The line and the exit come from this side thread while the main thread is
                    // still stuck in its read.
                    emit({{"stopped", true}}, 0);
                }).detach();
                std::thread([end = never[0]] {
                    char byte;
                    while (read(end, &byte, 1) != 0) {
                    }
                }).detach();
                writeLine({{"armed", armed}});
                char byte;
                while (read(never[0], &byte, 1) != 0) {
                }
            },
            options);
        EXPECT_EQ(outcome.standardOutput, "{\"armed\":true}\n{\"stopped\":true}\n") << signalNumber;
        EXPECT_EQ(outcome.exitStatus, 0);
    }
}

TEST(StopTriggers, OpenInputWithoutSignalKeepsRunning)
{
    JobOptions options;
    options.closeInput = false;
    // The timeout is the expected outcome: after 300 ms the job must still be running, with only
    // the armed line written.
    options.timeout = std::chrono::milliseconds(300);
    const JobOutcome outcome = runJob(stopTriggerJob, options);
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_EQ(outcome.standardOutput, "{\"armed\":true}\n");
}

TEST(StopTriggers, DrainingRetriesOnANonBlockingInputUntilItEnds)
{
    JobOptions options;
    options.closeInput = false;
    options.parent = [](RunningJob& job) {
        ASSERT_TRUE(job.waitForOutput("draining"));
        job.writeInput("some bytes");
        job.closeInput();
    };
    const JobOutcome outcome = runJob(
        [] {
            // On a non-blocking input a read with nothing to deliver fails with EAGAIN. The drain
            // must take that for a pause and not for the end, which comes only when the parent
            // closes the input.
            fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
            writeLine({{"draining", true}});
            SystemAudio::drainStandardInput();
            emit({{"drained", true}}, 0);
        },
        options);
    EXPECT_EQ(outcome.lines(), (std::vector<std::string>{"{\"draining\":true}", "{\"drained\":true}"}));
}

TEST(SignalSource, HandlersRunOnAnOrdinaryThreadAndTheLastSourceGoneTheSignalEndsTheProcess)
{
    const JobOutcome outcome = runJob(
        [] {
            const pthread_t mainThread = pthread_self();
            const auto latch = Latch::make();
            std::atomic<bool> onMain = false;
            auto first = SignalSource::make(SIGTERM, [&] {
                if (pthread_equal(pthread_self(), mainThread)) onMain = true;
                latch->trip();
            });
            auto second = SignalSource::make(SIGTERM, [&] { latch->trip(); });
            kill(getpid(), SIGTERM);
            // Each of the two handlers trips the latch once for the single signal, hence the two
            // waits.
            latch->wait();
            latch->wait();
            writeLine({{"onMain", onMain.load()}});
            // As long as one source is left the signal is still observed; only with both gone does
            // the next SIGTERM end the process, here or in the pause below.
            first.reset();
            second.reset();
            kill(getpid(), SIGTERM);
            pause();
        },
        {.timeout = std::chrono::seconds(10)});
    EXPECT_EQ(outcome.standardOutput, "{\"onMain\":false}\n");
    EXPECT_EQ(outcome.signal, SIGTERM);
}

// With no source a stop signal does what its disposition says, as if nothing blocked it: the
// default action ends the process by the signal, an ignore inherited from the starter holds.
TEST(SignalSource, WithoutASourceAStopSignalKeepsItsDisposition)
{
    struct Case {
        const char* name;
        int ignored;  // 0 for none
        int sent;
        int endedBy;
    };
    for (const Case& c : {Case{"SIGTERM", 0, SIGTERM, SIGTERM}, Case{"SIGINT", 0, SIGINT, SIGINT},
                          Case{"ignored SIGINT, then SIGTERM", SIGINT, SIGINT, SIGTERM}}) {
        const JobOutcome outcome = runJob(
            [&c] {
                takeStopSignals();
                if (c.ignored != 0) signal(c.ignored, SIG_IGN);
                kill(getpid(), c.sent);
                // When the first signal is the ignored one the job lives on, so a second signal is
                // needed to end it. An ending by SIGTERM in that case shows that SIGINT did
                // nothing.
                if (c.sent != c.endedBy) kill(getpid(), c.endedBy);
                pause();
            },
            {.timeout = std::chrono::seconds(10)});
        EXPECT_EQ(outcome.signal, c.endedBy) << c.name;
        EXPECT_EQ(outcome.standardError, "") << c.name;
    }
}

TEST(SignalSource, OnlyTheStopSignalsCanBeObserved)
{
    const JobOutcome outcome = runJob([] {
        // Of the five only SIGTERM and SIGINT get a source; the others get null. Each source is a
        // temporary and is gone before the next signal is tried.
        for (int signalNumber : {SIGTERM, SIGINT, SIGUSR1, SIGHUP, SIGQUIT})
            writeLine({{"observed", SignalSource::make(signalNumber, [] {}) != nullptr}});
        emit({}, 0);
    });
    EXPECT_EQ(outcome.lines(), (std::vector<std::string>{R"({"observed":true})", R"({"observed":true})",
                                                         R"({"observed":false})", R"({"observed":false})",
                                                         R"({"observed":false})", "{}"}));
}

TEST(Watchdog, FailsWithTheTimeoutLineWhereverTheJobStands)
{
    const JobOutcome outcome = runJob([] {
        // The line comes first: on a busy machine the limit may pass before a line written after
        // arming it.
        writeLine({{"working", true}});
        // The limit is 50 ms, and the main thread then sleeps in pause, so the timeout line and
        // exit status 1 have to come from elsewhere in the process.
        if (!startWatchdog(0.05)) emit({{"armed", false}}, 2);
        pause();
    });
    EXPECT_EQ(outcome.standardOutput,
              "{\"working\":true}\n{\"error\":\"timeout\",\"message\":\"Transcription took too long.\"}\n");
    EXPECT_EQ(outcome.exitStatus, 1);
}

TEST(Watchdog, LimitsThatCannotApplyArmNothing)
{
    // Zero, negative, not a number, infinite and too large. 1.9e10 seconds are 1.9e19 nanoseconds,
    // just above the 1.84e19 that 64 unsigned bits hold, so a careless conversion could wrap round
    // to a short limit.
    for (double limit : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1.9e10, 1e300}) {
        const JobOutcome outcome = runJob(
            [limit] {
                // A limit that cannot apply still counts as success: a false answer would print a
                // line and exit with 2, and the job would not reach its timeout.
                if (!startWatchdog(limit)) emit({{"armed", false}}, 2);
                pause();
            },
            {.timeout = std::chrono::milliseconds(200)});
        EXPECT_TRUE(outcome.timedOut) << limit;
        EXPECT_EQ(outcome.standardOutput, "") << limit;
    }
}

}  // namespace
}  // namespace ostrel
