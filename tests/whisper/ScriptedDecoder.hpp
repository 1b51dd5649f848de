#pragma once

// A small vocabulary written in a model's file layout, and a decoder that writes what a test
// scripts, so that the search runs without a network.

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/whisper/LongFormTranscription.hpp"
#include "platform/linux/whisper/WhisperVocabulary.hpp"

namespace ostrel::testing {

// Text tokens 0..9 (" hello", " world", ".", " the", " a", " ", "!", "hel", "lo", " again"),
// end 10, start 11, <|en|> 12, <|de|> 13, transcribe 14, translate 15, previous 16, start of LM
// 17, no speech 18, no timestamps 19, then the timestamps <|0.00|> (20) to <|30.00|>.
struct SyntheticVocabulary {
    static constexpr int hello = 0, world = 1, period = 2, the = 3, a = 4, blank = 5, bang = 6, again = 9;
    static constexpr int end = 10, start = 11, english = 12, german = 13, transcribe = 14, previous = 16,
                         noSpeech = 18, noTimestamps = 19, time0 = 20, size = 20 + 1501;
    // suppress_tokens holds "!" alone.
    static platform::whisper::WhisperVocabulary load();
    static constexpr int time(double seconds) { return time0 + int(seconds * 50 + 0.5); }
};

// What the decoder is told to write: for each attempt at a window (temperatures in turn), the
// tokens it favours in order, the last one favoured from then on.
struct ScriptedWindow {
    std::vector<std::vector<int>> attempts;
    // Logit of the favoured token against 0 for all others: 20 is sure, 0 has no idea.
    float confidence = 20;
    // Logit of the no-speech token right after the start token.
    float noSpeech = 0;
};

class ScriptedState : public platform::whisper::DecoderState {
public:
    // fedLog: receives every token fed, across attempts.
    ScriptedState(ScriptedWindow script, std::vector<int>& fedLog) : script_(std::move(script)), fedLog_(fedLog) {}
    std::span<const float> advance(std::span<const int> tokens, int count) override;
    int length() const override { return int(fed_.size()); }
    void truncate(int length) override;
    void reorder(std::span<const int>) override {}
    std::vector<float> recordedCrossAttention() const override { return {}; }

private:
    void favour(int token, float confidence);

    ScriptedWindow script_;
    std::vector<int>& fedLog_;
    std::vector<int> fed_;
    std::vector<float> logits_;
    int attempt_ = -1;
    int startLength_ = -1;
};

// Windows in order: the first sample each was encoded from, and the last one whole.
class ScriptedModel : public platform::whisper::WindowModel {
public:
    explicit ScriptedModel(std::function<ScriptedWindow(int window)> script) : script_(std::move(script)) {}
    int textContext() const override { return 448; }
    void encode(std::span<const float> window) override;
    std::unique_ptr<platform::whisper::DecoderState> startDecoding(bool recording) override;

    std::vector<float> windowStarts;
    std::vector<float> lastWindow;
    // The tokens each window's decoder was fed.
    std::deque<std::vector<int>> fed;

private:
    std::function<ScriptedWindow(int window)> script_;
};

}  // namespace ostrel::testing
