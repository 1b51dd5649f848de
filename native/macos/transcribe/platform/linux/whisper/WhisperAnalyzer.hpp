#pragma once

// Analysis on the Whisper engine: a file is read and decoded window by window; live input is
// decoded the same way on a thread of its own as it arrives. Running out of memory or a model that
// cannot be opened fails the analysis, never the process.

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/SpeechRecognition.hpp"
#include "platform/linux/whisper/WhisperEngine.hpp"
#include "platform/linux/whisper/WhisperTranscriber.hpp"

namespace ostrel::platform::whisper {

// Opens the engine that serves files (live false) or live input; null when it cannot.
using EngineSource = std::function<std::shared_ptr<const WhisperEngine>(bool live)>;

class WhisperAnalyzer : public SpeechAnalyzer {
public:
    // The format every input must have: float samples, mono, 16 kHz.
    static AudioFormat inputFormat();

    // language: the Whisper code of the transcribers' locale ("en").
    WhisperAnalyzer(EngineSource engines, std::string language,
                    std::vector<std::shared_ptr<WhisperTranscriber>> transcribers);
    ~WhisperAnalyzer() override;

    bool analyzeSequence(AudioFileReader& from) override;
    bool prepareToAnalyze(const std::optional<AudioFormat>& in) override;
    bool start(std::shared_ptr<AnalyzerInputStream> inputSequence) override;
    bool finalizeAndFinishThroughEndOfInput() override;

private:
    struct Session;

    std::shared_ptr<Session> session_;
    std::thread liveThread_;
    bool finished_ = false;
};

}  // namespace ostrel::platform::whisper
