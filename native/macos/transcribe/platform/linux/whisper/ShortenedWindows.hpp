#pragma once

// Windows of live utterances as the encoder reads them: the audio and a margin of the zeros after
// it rather than all 30 s, since the encoder's cost follows the frames it reads and an utterance
// is mostly shorter than a window. The zeros of a window are its padding, as the long-form
// transcription fills a window; with no margin the decoder tends to run on past the audio's end.
// Even with it, the decoder may go on to write the utterance again at times the encoder never
// read: its text ends at the first time beyond the audio.

#include <cstddef>

#include "platform/linux/whisper/LongFormTranscription.hpp"

namespace ostrel::platform::whisper {

class ShortenedWindows final : public WindowModel {
public:
    // margin: samples of the padding kept after the last sound.
    ShortenedWindows(WindowModel& windows, const WhisperVocabulary& vocabulary, std::size_t margin)
        : windows_(windows), vocabulary_(vocabulary), margin_(margin)
    {
    }

    int textContext() const override { return windows_.textContext(); }
    void encode(std::span<const float> window) override;
    std::unique_ptr<DecoderState> startDecoding(bool recording) override;

private:
    WindowModel& windows_;
    const WhisperVocabulary& vocabulary_;
    std::size_t margin_;
    // Samples up to the last sound of the window last encoded.
    std::size_t sound_ = 0;
};

}  // namespace ostrel::platform::whisper
