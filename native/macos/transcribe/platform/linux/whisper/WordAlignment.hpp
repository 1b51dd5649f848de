#pragma once

// When each text token was spoken, from the decoder's cross-attention: the alignment heads attend
// to the audio frames a token was heard in, and a monotonic path through their (normalised,
// smoothed) attention pairs tokens with frames.

#include <span>
#include <vector>

namespace ostrel::platform::whisper {

struct TokenTime {
    double start = 0;  // seconds from the window's start
    double end = 0;
};

// attention: heads x positions x frames, as DecoderState::recordedCrossAttention gives it for a
// sequence fed as start tokens, then the text tokens at positions [textBegin, textEnd), then the
// end-of-text token at textEnd. A token's attention is read at the position before it (the one
// that predicted it), so rows textBegin - 1 to textEnd - 1 are aligned, the last of them (the one
// predicting the end of text) giving the last token's end; every row takes part in the per-head
// normalisation. audioFrames: the encoder frames (50 a second, mel frames / 2) the
// audio covers, at most frames. Answers one time per text token (textEnd - textBegin), never
// decreasing; empty for no text tokens or arguments that do not fit the attention.
std::vector<TokenTime> alignTokens(std::span<const float> attention, int heads, int positions, int frames,
                                   int textBegin, int textEnd, int audioFrames);

}  // namespace ostrel::platform::whisper
