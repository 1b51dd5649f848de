#pragma once

// Decodes a file on a pool of decoders while it is still being read. The audio is cut at quiet
// stretches into pieces that shrink toward its end; a bounded queue hands them to the decoders, so
// memory holds a few pieces whatever the file's length. Utterances come out in file order.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/AudioFiles.hpp"
#include "platform/linux/speech/PocketsphinxModel.hpp"
#include "platform/linux/speech/PocketsphinxTranscriber.hpp"

namespace ostrel::platform {

// How the next piece of a file is cut: about `target` samples, cut within `reach` of its target.
struct PieceLayout {
    std::size_t target;
    std::size_t reach;

    // From the length of the file still to be cut alone, never from the number of decoders: the
    // words depend on where the pieces start, so every machine then hears the same words.
    static PieceLayout forRemaining(std::int64_t samples);
};

using UtteranceSink = std::function<void(const std::vector<TimedWord>& words)>;

class PooledFileDecoder {
public:
    PooledFileDecoder(PocketsphinxModel& model, unsigned decoderLimit, UtteranceSink sink)
        : model_(model), decoderLimit_(decoderLimit), sink_(std::move(sink))
    {
    }
    ~PooledFileDecoder();
    PooledFileDecoder(const PooledFileDecoder&) = delete;
    PooledFileDecoder& operator=(const PooledFileDecoder&) = delete;

    // Reads the file to its end (16 kHz mono) and decodes it; false when the file stops decoding,
    // a decoder cannot be had, or memory or threads run out. Call once.
    bool decode(AudioFileReader& from);

private:
    struct Piece {
        std::size_t index;
        std::int64_t start;
        std::vector<std::int16_t> samples;
        // The audio just before it, from which its channel normalisation starts.
        std::vector<std::int16_t> leadIn;
    };

    bool read(AudioFileReader& from);
    bool hand(Piece piece);
    void work();
    void decodePiece(PocketsphinxDecoder& decoder, const Piece& piece);
    void complete(std::size_t index, std::vector<std::vector<TimedWord>> utterances);
    void markFailed();

    PocketsphinxModel& model_;
    unsigned decoderLimit_;
    UtteranceSink sink_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> queue_;
    bool closed_ = false;
    bool failed_ = false;
    // Decoders started (loading, or done with a piece) that have not taken their next piece yet.
    std::size_t unclaimed_ = 0;
    std::vector<std::thread> workers_;
    std::map<std::size_t, std::vector<std::vector<TimedWord>>> finished_;
    std::size_t nextToDeliver_ = 0;
};

}  // namespace ostrel::platform
