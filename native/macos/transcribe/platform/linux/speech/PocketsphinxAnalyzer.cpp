/*
 * Turns audio into timed words and hands them to a set of transcribers, either from a file through
 * a decoder pool or from a live stream on a thread. A live run goes in order: prepareToAnalyze
 * takes a decoder from the model, start opens its stream and launches the thread, and
 * finalizeAndFinishThroughEndOfInput waits for the thread and finishes the transcribers. The
 * thread and the analyzer share one Session, which carries the decoder, the input, the timeline
 * and the failure flag between them.
 */
#include "platform/linux/speech/PocketsphinxAnalyzer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <system_error>

#include "platform/linux/speech/PooledFileDecoder.hpp"

namespace ostrel::platform {
namespace {

constexpr std::int32_t timescale = std::int32_t(PocketsphinxDecoder::sampleRate);

// Where live input that was fed to the decoder lies on the input timeline: the feeder may drop a
// buffer and keep the timeline, so each jump starts a new anchor.
struct TimelineAnchor {
    std::int64_t fedSamples;
    std::int64_t inputSamples;
};

}  // namespace

// Holds what the live thread works on, apart from the analyzer itself, so a detached thread can go
// on after the analyzer is gone.
struct PocketsphinxAnalyzer::Session {
    std::shared_ptr<PocketsphinxModel> model;
    std::vector<std::shared_ptr<PocketsphinxTranscriber>> transcribers;
    std::unique_ptr<PocketsphinxDecoder> liveDecoder;
    std::shared_ptr<AnalyzerInputStream> input;
    std::vector<TimelineAnchor> anchors;
    std::int64_t fedSamples = 0;
    bool failed = false;

    void deliver(const std::vector<TimedWord>& words, bool isFinal)
    {
        for (const std::shared_ptr<PocketsphinxTranscriber>& transcriber : transcribers) transcriber->deliver(words, isFinal);
    }

    // One transcriber asking for volatile results is enough to have them produced; deliver then
    // passes them to every transcriber.
    bool wantsPartials() const
    {
        return std::any_of(transcribers.begin(), transcribers.end(), [](const auto& transcriber) {
            return transcriber->settings().reporting.volatileResults;
        });
    }

    // Maps a count of fed samples to the input timeline through the last anchor at or before it.
    // With the single anchor {1600, 2400}, 2000 gives 2400 + 400 = 2800, while 1000 lies before it
    // and stays 1000. The binary search needs anchors in ascending fedSamples, which holds because
    // they are appended as that count grows.
    std::int64_t inputPosition(std::int64_t fed) const
    {
        auto anchor = std::upper_bound(anchors.begin(), anchors.end(), fed,
                                       [](std::int64_t value, const TimelineAnchor& a) { return value < a.fedSamples; });
        if (anchor == anchors.begin()) return fed;
        --anchor;
        return anchor->inputSamples + (fed - anchor->fedSamples);
    }

    // Must run before the buffer's length is added to fedSamples, since the anchor belongs to the
    // buffer's first sample. A start time without a positive timescale is ignored, and the buffer
    // then simply follows the one before. An anchor is added only where the rounded start differs
    // from the position already expected.
    void anchorBuffer(const MediaTime& start)
    {
        if (start.timescale <= 0) return;
        const auto inputSamples = std::int64_t(std::llround(double(start.value) * timescale / double(start.timescale)));
        if (inputPosition(fedSamples) != inputSamples) anchors.push_back({fedSamples, inputSamples});
    }

    void decodeLive()
    {
        const bool partials = wantsPartials();
        const HypothesisHandler publish = [this](const std::vector<DecodedWord>& words, bool isFinal) {
            std::vector<TimedWord> timed;
            for (const DecodedWord& word : words) {
                const std::int64_t start = inputPosition(word.startFrame * PocketsphinxDecoder::samplesPerFrame);
                const std::int64_t end = inputPosition(word.endFrame * PocketsphinxDecoder::samplesPerFrame);
                // A jump back on the timeline inside a word can put its end before its start; the
                // max then makes the duration zero instead of negative.
                timed.push_back({word.text,
                                 {PocketsphinxDecoder::timeOf(start), PocketsphinxDecoder::timeOf(std::max(start, end) - start)}});
            }
            deliver(timed, isFinal);
        };
        const AudioFormat format = inputFormat();
        while (std::optional<AnalyzerInput> element = input->next()) {
            const std::shared_ptr<PCMBuffer>& buffer = element->buffer;
            // After a failure the loop still takes buffers and drops them until the input ends, so
            // a producer waiting for room is not left stuck.
            if (failed || !buffer || buffer->frameLength() == 0) continue;
            if (!(buffer->format() == format)) {
                failed = true;
                continue;
            }
            anchorBuffer(element->bufferStartTime);
            if (!liveDecoder->process(buffer->int16ChannelData(0), buffer->frameLength(), partials, publish)) failed = true;
            fedSamples += buffer->frameLength();
        }
        // Decodes the samples still held back from an incomplete block and publishes the last
        // utterance as final.
        if (!failed && !liveDecoder->endStream(publish)) failed = true;
        // Reached after a failed run too. If an exception skips it, the decoder stays in the
        // session for finalizeAndFinishThroughEndOfInput to return.
        model->returnDecoder(std::move(liveDecoder));
    }
};

AudioFormat PocketsphinxAnalyzer::inputFormat()
{
    return *AudioFormat::make(SampleType::int16, PocketsphinxDecoder::sampleRate, 1, true);
}

PocketsphinxAnalyzer::PocketsphinxAnalyzer(std::shared_ptr<PocketsphinxModel> model, unsigned decoderCount,
                                           std::vector<std::shared_ptr<PocketsphinxTranscriber>> transcribers)
    : session_(std::make_shared<Session>()), decoderCount_(std::max(1u, decoderCount))
{
    session_->model = std::move(model);
    session_->transcribers = std::move(transcribers);
}

PocketsphinxAnalyzer::~PocketsphinxAnalyzer()
{
    // A live run whose input never ends must not block whoever drops the analyzer; the thread
    // holds the session.
    if (liveThread_.joinable()) liveThread_.detach();
}

bool PocketsphinxAnalyzer::analyzeSequence(AudioFileReader& from)
{
    if (session_->transcribers.empty() || finished_ || liveThread_.joinable()) return false;
    Session& session = *session_;
    // The pool is local to this call, so its callback can hold the session by reference.
    PooledFileDecoder pool(*session.model, decoderCount_,
                           [&session](const std::vector<TimedWord>& words) { session.deliver(words, true); });
    return pool.decode(from);
}

bool PocketsphinxAnalyzer::prepareToAnalyze(const std::optional<AudioFormat>& in)
{
    if (session_->transcribers.empty() || finished_) return false;
    if (in && !(*in == inputFormat())) return false;
    // A repeated call keeps the decoder already taken instead of drawing a second one from the
    // model.
    if (!session_->liveDecoder) session_->liveDecoder = session_->model->takeDecoder();
    return session_->liveDecoder != nullptr;
}

bool PocketsphinxAnalyzer::start(std::shared_ptr<AnalyzerInputStream> inputSequence)
{
    if (!inputSequence || !session_->liveDecoder || liveThread_.joinable() || finished_) return false;
    // The block size sets how often the decoder checks for speech and can publish a partial
    // result.
    if (!session_->liveDecoder->beginStream(PocketsphinxDecoder::liveBlockSamples)) return false;
    session_->input = std::move(inputSequence);
    try {
        // The lambda copies the shared pointer, which keeps the session alive once the destructor
        // has detached the thread.
        liveThread_ = std::thread([session = session_] {
            // Out of memory in the decoder or in a result: the analysis fails, the process goes on.
            try {
                session->decodeLive();
            } catch (const std::exception&) {
                session->failed = true;
                // The stream is bounded: input left untaken would block its producer for ever.
                while (session->input->next()) {
                }
            }
        });
    } catch (const std::system_error&) {
        // No thread was started, so liveThread_ is still not joinable and the decoder remains in
        // the session.
        return false;
    }
    return true;
}

// Blocks until the live input has ended, so the producer must close its stream first. The join
// also makes the thread's last write to failed visible here. A second call does not finish the
// transcribers again and returns the same result.
bool PocketsphinxAnalyzer::finalizeAndFinishThroughEndOfInput()
{
    if (liveThread_.joinable()) liveThread_.join();
    // Covers a decoder that was prepared but never started, or one an exception left behind.
    session_->model->returnDecoder(std::move(session_->liveDecoder));
    if (!finished_) {
        for (const std::shared_ptr<PocketsphinxTranscriber>& transcriber : session_->transcribers) {
            transcriber->finish(session_->failed);
        }
        finished_ = true;
    }
    return !session_->failed;
}

}  // namespace ostrel::platform
