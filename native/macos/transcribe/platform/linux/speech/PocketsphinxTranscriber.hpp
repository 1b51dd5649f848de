#pragma once

// A transcriber's settings and its results: hypotheses from the analyzer become results with the
// text the job prints, word runs with their time ranges when asked for.

#include <string>
#include <vector>

#include "platform/SpeechRecognition.hpp"
#include "platform/StreamedSpeechResults.hpp"

namespace ostrel::platform {

struct TimedWord {
    std::string text;
    MediaTimeRange range;
};

class PocketsphinxTranscriber : public SpeechTranscriber {
public:
    explicit PocketsphinxTranscriber(TranscriberSettings settings) : settings_(std::move(settings)) {}

    const TranscriberSettings& settings() const override { return settings_; }
    SpeechResultSequence& results() override { return results_; }

    // Called by one analyzing thread at a time, words in time order and never empty. A partial
    // hypothesis is dropped unless volatile results were asked for.
    void deliver(const std::vector<TimedWord>& words, bool isFinal);
    // Ends the results; with failed, reading them fails after the last one delivered.
    void finish(bool failed);

private:
    TranscriberSettings settings_;
    StreamedSpeechResults results_;
    // The job joins results without a separator, so every result after the first spoken one
    // starts with a space.
    bool spokenBefore_ = false;
};

}  // namespace ostrel::platform
