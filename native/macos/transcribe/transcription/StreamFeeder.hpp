#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/AudioFiles.hpp"
#include "platform/AudioFormat.hpp"
#include "platform/PCMBuffer.hpp"
#include "platform/SpeechRecognition.hpp"

namespace ostrel {

// Turns chunks of live input bytes into time-stamped analyzer input in the analyzer's format.
// Chunk boundaries may split a frame; the split byte waits for the next chunk. Used by one
// thread at a time; it never finishes the stream, its owner does.
class StreamFeeder {
public:
    // No value when the input format or a converter to the analyzer's format cannot be made.
    // Without an analyzer format, or with one equal to the input's, buffers pass unconverted.
    static std::shared_ptr<StreamFeeder> make(const std::optional<platform::AudioFormat>& analyzerFormat,
                                              std::shared_ptr<platform::AnalyzerInputStream> continuation,
                                              platform::AudioFiles& audioFiles);

    // Yields at most one buffer for the chunk's whole frames, stamped with its place on the input
    // timeline. Refused storage or a failed conversion drops those frames without a word, but the
    // timeline still counts them so that later buffers keep true start times.
    void feed(std::span<const std::uint8_t> chunk);
    // Yields what the converter still holds back: at most one second of output, stamped with the
    // end of all input so far. Called once, after the last chunk.
    void drain();

    // Input frames whose audio reached the analyzer.
    std::int64_t framesFed() const { return framesFed_; }

private:
    StreamFeeder(platform::AudioFormat inputFormat, platform::AudioFormat outputFormat,
                 std::unique_ptr<platform::AudioConverter> converter,
                 std::shared_ptr<platform::AnalyzerInputStream> continuation);

    std::shared_ptr<platform::PCMBuffer> inputBuffer(std::size_t frames) const;
    std::shared_ptr<platform::PCMBuffer> convert(const std::shared_ptr<platform::PCMBuffer>& input);
    platform::MediaTime timelinePosition() const;

    platform::AudioFormat inputFormat_;
    platform::AudioFormat outputFormat_;
    std::unique_ptr<platform::AudioConverter> converter_;
    std::shared_ptr<platform::AnalyzerInputStream> continuation_;
    std::vector<std::uint8_t> leftover_;
    std::int64_t framesSeen_ = 0;
    std::int64_t framesFed_ = 0;
};

}  // namespace ostrel
