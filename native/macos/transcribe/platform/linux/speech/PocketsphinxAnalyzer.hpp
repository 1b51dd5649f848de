#pragma once

// Analysis on pocketsphinx. A file is decoded on a pool of decoders while it is read (see
// PooledFileDecoder); live input is decoded on a thread of its own as it arrives.

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/SpeechRecognition.hpp"
#include "platform/linux/speech/PocketsphinxModel.hpp"
#include "platform/linux/speech/PocketsphinxTranscriber.hpp"

namespace ostrel::platform {

class PocketsphinxAnalyzer : public SpeechAnalyzer {
public:
    // The format every input must have: 16-bit mono at the decoder's rate.
    static AudioFormat inputFormat();

    PocketsphinxAnalyzer(std::shared_ptr<PocketsphinxModel> model, unsigned decoderCount,
                         std::vector<std::shared_ptr<PocketsphinxTranscriber>> transcribers);
    ~PocketsphinxAnalyzer() override;

    // Final results only: a file's results are read once it is done.
    bool analyzeSequence(AudioFileReader& from) override;
    bool prepareToAnalyze(const std::optional<AudioFormat>& in) override;
    bool start(std::shared_ptr<AnalyzerInputStream> inputSequence) override;
    bool finalizeAndFinishThroughEndOfInput() override;

private:
    struct Session;

    std::shared_ptr<Session> session_;
    unsigned decoderCount_;
    std::thread liveThread_;
    bool finished_ = false;
};

}  // namespace ostrel::platform
