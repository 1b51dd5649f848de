#pragma once

// The Whisper network: a model folder's weights, checked and memory-mapped, and its two halves.
// The encoder turns one window of log-mel frames into audio features; a decoder state runs the
// text decoder over those features one or more tokens at a time, keeping its keys and values.
//
// Errors: open() answers null for a missing or damaged model. It and every other call may throw
// std::bad_alloc when memory runs out, and nothing else; callers turn that into their failure.
// Threading: a network is read-only once open and may be shared; each DecoderState is used by
// one thread at a time. The matrix work inside a call uses the network's own thread count.

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ostrel::platform::whisper {

// The model's shape, as config.json gives it.
struct ModelDimensions {
    int melBins = 0;         // num_mel_bins
    int audioContext = 0;    // max_source_positions: encoder frames of a full 30 s window (1500)
    int audioLayers = 0;     // encoder_layers
    int audioHeads = 0;      // encoder_attention_heads
    int textContext = 0;     // max_target_positions: decoder positions (448)
    int textLayers = 0;      // decoder_layers
    int textHeads = 0;       // decoder_attention_heads
    int width = 0;           // d_model, shared by encoder and decoder
    int vocabularySize = 0;  // vocab_size
};

// A log-mel spectrogram, bins x frames, row-major: values[bin * frames + frame].
struct MelSpectrogram {
    int bins = 0;
    int frames = 0;
    std::vector<float> values;
};

// One head of the decoder's cross-attention.
struct AttentionHead {
    int layer = 0;
    int head = 0;
};

// The encoder's output for one window: frames x width.
class EncodedAudio {
public:
    virtual ~EncodedAudio() = default;
    virtual int frames() const = 0;
};

class DecoderState {
public:
    virtual ~DecoderState() = default;
    // Appends count tokens to each of the state's sequences (tokens holds sequence 0's count, then
    // sequence 1's, ...) and answers the logits after each sequence's last new token:
    // sequences x vocabularySize, valid until the next call.
    virtual std::span<const float> advance(std::span<const int> tokens, int count) = 0;
    // Positions held per sequence.
    virtual int length() const = 0;
    // Drops every position from length on, in every sequence.
    virtual void truncate(int length) = 0;
    // Sequence i continues from what sequence sources[i] held (beam search's reordering).
    virtual void reorder(std::span<const int> sources) = 0;
    // The softmaxed cross-attention of the recorded heads at every position of sequence 0 fed so
    // far: heads x length() x frames, in the order the heads were given; empty when none were.
    virtual std::vector<float> recordedCrossAttention() const = 0;
};

class WhisperNetwork {
public:
    virtual ~WhisperNetwork() = default;

    // The model in folder (model.safetensors and config.json, fp32 or fp16), or null when either
    // is missing or fails the structure check. threads: how many the matrix work may use.
    static std::unique_ptr<WhisperNetwork> open(const std::string& folder, unsigned threads);
    // The structure check alone: config.json and the safetensors header (offsets within the file,
    // no overlap, known dtypes, every tensor's shape against config.json). Reads no tensor data.
    static bool looksWhole(const std::string& folder);
    // Loads the matrix library now rather than at the first open(); a process that confines itself
    // must, since it can no longer read the library afterwards. Starts no thread. False when the
    // library is not installed.
    static bool loadMatrixLibrary();

    virtual const ModelDimensions& dimensions() const = 0;
    // Encodes one window. mel.bins == melBins; mel.frames even and at most 2 * audioContext
    // (a full window is 3000 frames; fewer is a shortened window, for short live audio).
    virtual std::shared_ptr<const EncodedAudio> encode(const MelSpectrogram& mel) const = 0;
    // A decoder over that audio with `sequences` parallel sequences (beams), all empty; the
    // cross-attention of recordedHeads is kept for word timing.
    virtual std::unique_ptr<DecoderState> startDecoding(std::shared_ptr<const EncodedAudio> audio, int sequences,
                                                        std::span<const AttentionHead> recordedHeads = {}) const = 0;
};

// The model's log-mel front end on 16 kHz mono samples: n_fft 400, hop 160, periodic Hann,
// centred with reflect padding, Slaney mel filters up to 8 kHz, log10 clamped to 8 below the
// maximum of what was passed, then (x + 4) / 4. frames = samples / 160 (the last STFT frame
// dropped, as the reference does). A caller wanting a full window pads to 480000 samples first.
MelSpectrogram logMelSpectrogram(std::span<const float> samples, int melBins);

}  // namespace ostrel::platform::whisper
