#include "platform/linux/speech/PooledFileDecoder.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <span>

#include "platform/linux/speech/PocketsphinxAnalyzer.hpp"
#include "platform/linux/speech/SilenceSplitter.hpp"

namespace ostrel::platform {
namespace {

constexpr double sampleRate = PocketsphinxDecoder::sampleRate;
// Each piece starts with untrained voice-activity state: on the LibriVox clips 10 s pieces decoded
// as well as one decoder, 5 s ones lost words. Between 10 and 60 s the length of the pieces made no
// difference to the words beyond where the cuts fell.
constexpr std::size_t minimumPieceSamples = std::size_t(10 * sampleRate);
constexpr std::size_t maximumPieceSamples = std::size_t(30 * sampleRate);
// Each piece is this share of what is left, so a file of any length spreads over as many decoders,
// and the pieces shrink toward the end of the file: the decoder handed the last long piece does not
// keep the others waiting.
constexpr std::size_t sharesOfTheRest = 16;
// Pieces cut but not yet taken by a decoder: enough that no decoder waits for the reader (more
// while decoders are still loading).
constexpr std::size_t queuedPieces = 2;
constexpr std::uint32_t readFrames = 16000;
// The normalisation a piece starts with is estimated from the audio before it. Ten seconds gave an
// estimate that swung with what they held (one decoder on the 10-minute LibriVox recording: 33.0%
// of words wrong, against 31.7% from 20, 30 or 60 s and 31.1% for the engine on the whole file).
constexpr std::size_t leadInSamples = std::size_t(30 * sampleRate);

}  // namespace

PieceLayout PieceLayout::forRemaining(std::int64_t samples)
{
    const auto rest = std::size_t(std::max<std::int64_t>(samples, 0));
    const std::size_t target = std::clamp(rest / sharesOfTheRest, minimumPieceSamples, maximumPieceSamples);
    return {target, target / 2};
}

PooledFileDecoder::~PooledFileDecoder()
{
    for (std::thread& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
}

bool PooledFileDecoder::decode(AudioFileReader& from)
{
    // Before any decoder thread exists: the trial load forks.
    if (!model_.isTrusted()) return false;
    bool readToEnd = false;
    try {
        readToEnd = read(from);
    } catch (const std::exception&) {
        readToEnd = false;
    }
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        if (!readToEnd) failed_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    std::lock_guard lock(mutex_);
    return !failed_ && finished_.empty();
}

bool PooledFileDecoder::read(AudioFileReader& from)
{
    const double fileRate = from.fileFormat().sampleRate();
    const double expected = fileRate > 0 ? double(from.length()) * sampleRate / fileRate : 0;
    const auto expectedSamples = std::int64_t(std::min(expected, 0x1p50));
    PieceLayout layout = PieceLayout::forRemaining(expectedSamples);
    const std::shared_ptr<PCMBuffer> buffer = PCMBuffer::make(PocketsphinxAnalyzer::inputFormat(), readFrames);
    if (!buffer) return false;
    std::vector<std::int16_t> window;
    window.reserve(maximumPieceSamples * 3 / 2 + readFrames);
    std::int64_t windowStart = 0;
    std::size_t index = 0;
    std::vector<std::int16_t> before;
    const auto cutAt = [&](std::size_t cut) {
        Piece piece{index++, windowStart, std::vector<std::int16_t>(window.begin(), window.begin() + std::ptrdiff_t(cut)),
                    before};
        before.insert(before.end(), piece.samples.begin(), piece.samples.end());
        if (before.size() > leadInSamples) before.erase(before.begin(), before.end() - std::ptrdiff_t(leadInSamples));
        window.erase(window.begin(), window.begin() + std::ptrdiff_t(cut));
        windowStart += std::int64_t(cut);
        layout = PieceLayout::forRemaining(expectedSamples - windowStart);
        return hand(std::move(piece));
    };
    for (;;) {
        if (!from.read(*buffer)) return false;
        if (buffer->frameLength() == 0) break;
        const std::int16_t* samples = buffer->int16ChannelData(0);
        window.insert(window.end(), samples, samples + buffer->frameLength());
        while (window.size() >= layout.target + layout.reach) {
            if (!cutAt(SilenceSplitter::cutNear(window, layout.target, layout.reach))) return false;
        }
    }
    return window.empty() || cutAt(window.size());
}

bool PooledFileDecoder::hand(Piece piece)
{
    std::unique_lock lock(mutex_);
    if (unclaimed_ <= queue_.size() && workers_.size() < decoderLimit_) {
        // A decoder per piece at most: a short file never loads decoders it cannot keep busy.
        try {
            workers_.emplace_back([this] { work(); });
            ++unclaimed_;
        } catch (const std::exception&) {
            if (workers_.empty()) return false;
        }
    }
    // Pieces may wait for every decoder still loading, so that all of them load at once at the
    // start instead of each waiting for the one before it to take a piece.
    changed_.wait(lock, [this] { return queue_.size() < std::max<std::size_t>(queuedPieces, unclaimed_) || failed_; });
    if (failed_) return false;
    queue_.push_back(std::move(piece));
    lock.unlock();
    changed_.notify_all();
    return true;
}

void PooledFileDecoder::work()
{
    std::unique_ptr<PocketsphinxDecoder> decoder;
    try {
        decoder = model_.takeDecoder();
    } catch (const std::exception&) {
        decoder.reset();
    }
    if (!decoder) markFailed();
    for (bool claimed = false;; claimed = true) {
        std::unique_lock lock(mutex_);
        if (claimed) ++unclaimed_;
        changed_.wait(lock, [this] { return !queue_.empty() || closed_; });
        if (queue_.empty()) break;
        --unclaimed_;
        Piece piece = std::move(queue_.front());
        queue_.pop_front();
        const bool skip = failed_;
        lock.unlock();
        changed_.notify_all();
        // After a failure the queue is still drained, so the reader never waits on it for ever.
        if (skip || !decoder) continue;
        try {
            decodePiece(*decoder, piece);
        } catch (const std::exception&) {
            markFailed();
        }
    }
    model_.returnDecoder(std::move(decoder));
}

void PooledFileDecoder::decodePiece(PocketsphinxDecoder& decoder, const Piece& piece)
{
    std::vector<std::vector<TimedWord>> utterances;
    const auto pieceEnd = piece.start + std::int64_t(piece.samples.size());
    const HypothesisHandler collect = [&](const std::vector<DecodedWord>& words, bool) {
        std::vector<TimedWord> timed;
        for (const DecodedWord& word : words) {
            const std::int64_t start = piece.start + word.startFrame * PocketsphinxDecoder::samplesPerFrame;
            const std::int64_t end = std::min(pieceEnd, piece.start + word.endFrame * PocketsphinxDecoder::samplesPerFrame);
            timed.push_back({word.text, {PocketsphinxDecoder::timeOf(start), PocketsphinxDecoder::timeOf(std::max(start, end) - start)}});
        }
        utterances.push_back(std::move(timed));
    };
    if (!decoder.beginStream(PocketsphinxDecoder::fileBlockSamples) ||
        !decoder.normaliseLike(piece.leadIn.data(), piece.leadIn.size()) ||
        !decoder.process(piece.samples.data(), piece.samples.size(), false, collect) || !decoder.endStream(collect)) {
        markFailed();
        return;
    }
    complete(piece.index, std::move(utterances));
}

void PooledFileDecoder::complete(std::size_t index, std::vector<std::vector<TimedWord>> utterances)
{
    std::lock_guard lock(mutex_);
    if (failed_) return;
    finished_.emplace(index, std::move(utterances));
    // Results are handed on in file order as soon as every piece before them is done.
    for (auto next = finished_.find(nextToDeliver_); next != finished_.end(); next = finished_.find(nextToDeliver_)) {
        for (const std::vector<TimedWord>& utterance : next->second) sink_(utterance);
        finished_.erase(next);
        ++nextToDeliver_;
    }
}

void PooledFileDecoder::markFailed()
{
    {
        std::lock_guard lock(mutex_);
        failed_ = true;
    }
    changed_.notify_all();
}

}  // namespace ostrel::platform
