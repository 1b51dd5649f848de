#pragma once

// One pocketsphinx decoder driven by its own voice-activity detection: every utterance it finds
// ends in a final hypothesis, and an open utterance can report its partial hypothesis.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/MediaTime.hpp"
#include "platform/linux/speech/SharedDictionary.hpp"
#include "platform/linux/speech/SharedLanguageModel.hpp"

struct ps_decoder_s;
struct fe_s;

namespace ostrel::platform {

// Where the model's parts lie, and which of its words are silence or noise.
struct PocketsphinxModelFiles {
    std::string acousticModel;
    std::string languageModel;
    std::string dictionary;
    std::string noiseDictionary;
};

// A recognised word and its frames (10 ms each) counted from the start of the stream, the end
// exclusive.
struct DecodedWord {
    std::string text;
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
};

using HypothesisHandler = std::function<void(const std::vector<DecodedWord>& words, bool isFinal)>;

class PocketsphinxDecoder {
public:
    static constexpr double sampleRate = 16000;
    static constexpr std::int64_t samplesPerFrame = 160;
    // A position in samples at the decoder's rate as a media time.
    static MediaTime timeOf(std::int64_t samples) { return {samples, std::int32_t(sampleRate)}; }

    // The model's language model read once, for decoders to share; no value when it cannot be
    // shared (each decoder then reads its own).
    static std::shared_ptr<const SharedLanguageModel> readLanguageModel(const PocketsphinxModelFiles& files);
    // The model's dictionary built once, for decoders to share; no value when it cannot be shared
    // (each decoder then builds its own).
    static std::shared_ptr<const SharedDictionary> readDictionary(const PocketsphinxModelFiles& files);
    // No value when the model cannot be loaded. With a shared language model the decoder scores
    // with a copy of it instead of reading the model's file; with a shared dictionary it reads that
    // one, or builds its own when it cannot.
    static std::unique_ptr<PocketsphinxDecoder> load(const PocketsphinxModelFiles& files,
                                                     std::shared_ptr<const SharedLanguageModel> languageModel = nullptr,
                                                     std::shared_ptr<const SharedDictionary> dictionary = nullptr);
    ~PocketsphinxDecoder();
    PocketsphinxDecoder(const PocketsphinxDecoder&) = delete;
    PocketsphinxDecoder& operator=(const PocketsphinxDecoder&) = delete;

    // The decoder's voice-activity state is only read at the end of each block, so long blocks
    // would merge utterances. A file goes in blocks of 2048 samples as the engine's own command
    // line reads one; live input in 20 ms blocks, so that a partial or a final is never held back
    // waiting for the rest of a block that has not been spoken yet.
    static constexpr std::size_t fileBlockSamples = 2048;
    static constexpr std::size_t liveBlockSamples = 320;

    // Starts a new stream whose frames count from 0, decoded in blocks of the given size counted
    // from its start. Its channel normalisation is the one a freshly loaded decoder has, whatever
    // this decoder heard before: a pooled decoder then reads a recording as a new one would.
    bool beginStream(std::size_t blockSamples);
    // Sets the channel normalisation of the stream just begun to what this stretch of audio (16 kHz
    // mono, the speech in it) gives: a piece cut from inside a recording then starts as one decoder
    // that had heard everything before it would, not from the model's default.
    bool normaliseLike(const std::int16_t* samples, std::size_t count);
    // Decodes samples (16 kHz mono), calling the handler with each final hypothesis as an utterance
    // closes and, with partials, with the open utterance's hypothesis whenever it changes.
    // Empty hypotheses are never reported. Samples go to the engine in fixed blocks counted from
    // the start of the stream; a short tail waits for the next call or the end of the stream.
    bool process(const std::int16_t* samples, std::size_t count, bool partials, const HypothesisHandler& handler);
    // Closes the open utterance at the end of the stream.
    bool endStream(const HypothesisHandler& handler);

private:
    PocketsphinxDecoder(ps_decoder_s* decoder, std::unordered_set<std::string> noiseWords)
        : decoder_(decoder), noiseWords_(std::move(noiseWords))
    {
    }
    // The engine's running cepstral mean: its value, the sum behind it and the frames summed.
    struct Normalisation {
        std::vector<float> mean;
        std::vector<float> sum;
        std::int32_t frames = 0;
    };
    Normalisation normalisation() const;
    void restore(const Normalisation& state);
    bool decodeBlock(const std::int16_t* samples, std::size_t count, bool partials, const HypothesisHandler& handler);
    std::vector<DecodedWord> hypothesis() const;
    bool closeUtterance(const HypothesisHandler& handler);

    // The language model it scores with and the dictionary it reads when those are shared; members
    // outlive the ps_free of the destructor's body.
    std::shared_ptr<const SharedLanguageModel> sharedLanguageModel_;
    SharedLanguageModel::Copy languageModel_;
    SharedLanguageModel::LentWordMap wordMap_;
    std::shared_ptr<const SharedDictionary> sharedDictionary_;
    SharedDictionary::Lent dictionary_;
    ps_decoder_s* decoder_;
    fe_s* frontEnd_ = nullptr;
    Normalisation freshNormalisation_;
    std::unordered_set<std::string> noiseWords_;
    bool inUtterance_ = false;
    bool speechSeen_ = false;
    std::string lastPartial_;
    std::size_t blockSamples_ = fileBlockSamples;
    std::vector<std::int16_t> pending_;
};

}  // namespace ostrel::platform
