#pragma once

// The results of a transcriber whose analysis runs on threads of its own: the analysis yields
// each result as it is made and finally finishes, once, failed or not; the job reads them in
// order, blocking until the next is there.

#include <atomic>

#include "platform/SpeechRecognition.hpp"
#include "runtime/AsyncStream.hpp"

namespace ostrel::platform {

class StreamedSpeechResults final : public SpeechResultSequence {
public:
    ResultsStatus next(SpeechResult& out) override;

    void yield(SpeechResult result) { stream_.yield(std::move(result)); }
    // With failed, reading fails after the last result yielded.
    void finish(bool failed);

private:
    AsyncStream<SpeechResult> stream_;
    std::atomic<bool> failed_ = false;
};

}  // namespace ostrel::platform
