#pragma once

// A Whisper model's tokens as its own files name them: the byte-level BPE vocabulary (vocab.json),
// the special tokens (added_tokens.json) and what decoding must do with them
// (generation_config.json). No id is assumed: the English-only and multilingual vocabularies put
// every special token one apart.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/whisper/WhisperNetwork.hpp"

namespace ostrel::platform::whisper {

class WhisperVocabulary {
public:
    // The vocabulary of a model folder; none when a file is missing, malformed or names no
    // end-of-text, start-of-transcript, no-timestamps or first-timestamp token.
    static std::optional<WhisperVocabulary> load(const std::string& folder);

    // Every token before endOfText is text; every token from timestampBegin on is a time.
    int endOfText = -1;
    int startOfTranscript = -1;
    int startOfPrevious = -1;
    int transcribe = -1;
    // The token whose probability right after startOfTranscript says nobody speaks; -1 if none.
    int noSpeech = -1;
    int noTimestamps = -1;
    int timestampBegin = -1;
    // The latest first timestamp a window may start with, in timestamp steps.
    int maxInitialTimestampIndex = 50;
    // Tokens never sampled, and tokens never sampled first.
    std::vector<int> suppressed;
    std::vector<int> suppressedAtBegin;
    // The cross-attention heads that follow the audio, for word times.
    std::vector<AttentionHead> alignmentHeads;

    bool isText(int token) const { return token >= 0 && token < endOfText; }
    bool isTimestamp(int token) const { return token >= timestampBegin; }
    // The token of a language code ("en", "zh"); none when the model does not know it.
    std::optional<int> languageToken(const std::string& code) const;
    bool isMultilingual() const { return !languages_.empty(); }
    // The bytes of a text token; empty for any other.
    const std::string& bytesOf(int token) const;
    // The text of the text tokens among these, as the model writes it (UTF-8 as far as the
    // tokens are; a sequence cut inside a character keeps its bytes).
    std::string text(std::span<const int> tokens) const;

private:
    std::vector<std::string> bytes_;
    std::map<std::string, int> languages_;
};

}  // namespace ostrel::platform::whisper
