/*
 * Cuts the trailing zeros of a window down to a margin before encoding, and wraps the decoder so
 * that a sequence ends once it writes a timestamp past the sound. encode records where the sound
 * stops and startDecoding derives the last allowed timestamp from it, so encode has to come first
 * for each window.
 */
#include "platform/linux/whisper/ShortenedWindows.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace ostrel::platform::whisper {
namespace {

// A decoder whose only choice after a time beyond the audio is the end of the text.
class EndingAtTheAudio final : public DecoderState {
public:
    // The vocabulary is kept by reference and must outlive this state.
    EndingAtTheAudio(std::unique_ptr<DecoderState> state, const WhisperVocabulary& vocabulary, int lastTimestamp)
        : state_(std::move(state)), vocabulary_(vocabulary), lastTimestamp_(lastTimestamp)
    {
    }

    // tokens holds count tokens per sequence, one sequence after another, so with two sequences of
    // 3 the last tokens are at 2 and 5. The logits are copied once, on the first sequence to end,
    // and the other rows keep their values. A returned copy lives in ended_ and is overwritten by
    // a later call that ends a sequence.
    std::span<const float> advance(std::span<const int> tokens, int count) override
    {
        const std::span<const float> logits = state_->advance(tokens, count);
        if (count <= 0) return logits;
        const std::size_t sequences = tokens.size() / std::size_t(count);
        const std::size_t width = logits.size() / std::max<std::size_t>(sequences, 1);
        bool ended = false;
        for (std::size_t sequence = 0; sequence < sequences; ++sequence) {
            if (!isBeyond(tokens[(sequence + 1) * std::size_t(count) - 1])) continue;
            if (!ended) ended_.assign(logits.begin(), logits.end());
            ended = true;
            const std::span<float> row = std::span<float>(ended_).subspan(sequence * width, width);
            // With every other token at minus infinity, a softmax over the row gives the end of
            // the text probability 1.
            std::fill(row.begin(), row.end(), -std::numeric_limits<float>::infinity());
            row[std::size_t(vocabulary_.endOfText)] = 0.0f;
        }
        return ended ? std::span<const float>(ended_) : logits;
    }
    int length() const override { return state_->length(); }
    void truncate(int length) override { state_->truncate(length); }
    void reorder(std::span<const int> sources) override { state_->reorder(sources); }
    std::vector<float> recordedCrossAttention() const override { return state_->recordedCrossAttention(); }

private:
    bool isBeyond(int token) const { return vocabulary_.isTimestamp(token) && token > lastTimestamp_; }

    std::unique_ptr<DecoderState> state_;
    const WhisperVocabulary& vocabulary_;
    int lastTimestamp_;
    std::vector<float> ended_;
};

}  // namespace

void ShortenedWindows::encode(std::span<const float> window)
{
    const auto lastSound = std::find_if(window.rbegin(), window.rend(), [](float sample) { return sample != 0.0f; });
    // A window of zeros alone gives 0, leaving only the margin to encode.
    sound_ = window.size() - std::size_t(lastSound - window.rbegin());
    // The encoder reads its frames in pairs.
    const std::size_t pair = 2 * samplesPerFrame;
    windows_.encode(window.first(std::min(window.size(), (sound_ + margin_ + pair - 1) / pair * pair)));
}

std::unique_ptr<DecoderState> ShortenedWindows::startDecoding(bool recording)
{
    // The last time step that still lies within the sound, rounded up.
    const auto steps = int((double(sound_) / sampleRate + timestampStep - 1e-9) / timestampStep);
    return std::make_unique<EndingAtTheAudio>(windows_.startDecoding(recording), vocabulary_,
                                              vocabulary_.timestampBegin + steps);
}

}  // namespace ostrel::platform::whisper
