#pragma once

// A transcriber's settings and its results on the Whisper engine: each segment the engine heard
// becomes a result with the text as the model writes it, or with its words as runs and their time
// ranges when asked for.

#include "platform/SpeechRecognition.hpp"
#include "platform/StreamedSpeechResults.hpp"
#include "platform/linux/whisper/SpokenText.hpp"

namespace ostrel::platform::whisper {

class WhisperTranscriber : public SpeechTranscriber {
public:
    explicit WhisperTranscriber(TranscriberSettings settings) : settings_(std::move(settings)) {}

    const TranscriberSettings& settings() const override { return settings_; }
    SpeechResultSequence& results() override { return results_; }

    // Called by one analysing thread at a time, segments in time order. A partial one is dropped
    // unless volatile results were asked for; a blank one always.
    void deliver(const SpokenSegment& segment, bool isFinal);
    // Ends the results; with failed, reading them fails after the last one delivered.
    void finish(bool failed);

private:
    TranscriberSettings settings_;
    StreamedSpeechResults results_;
};

}  // namespace ostrel::platform::whisper
