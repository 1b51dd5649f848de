#include "platform/linux/speech/PocketsphinxAnalyzer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <span>
#include <system_error>

#include "platform/linux/speech/SilenceSplitter.hpp"

namespace ostrel::platform {
namespace {

constexpr std::int32_t timescale = std::int32_t(PocketsphinxDecoder::sampleRate);
// Each piece costs a decoder load (about half a second) and starts with untrained channel
// normalisation: on the LibriVox clips 10 s pieces decoded as well as one decoder, 5 s ones lost words.
constexpr std::size_t minimumPieceSamples = std::size_t(10 * PocketsphinxDecoder::sampleRate);
constexpr std::uint32_t readFrames = 16000;

MediaTime samplesAt(std::int64_t samples)
{
    return {samples, timescale};
}

// Reads the whole file as 16 kHz mono samples.
bool readAll(AudioFileReader& from, std::vector<std::int16_t>& audio)
{
    const std::shared_ptr<PCMBuffer> buffer = PCMBuffer::make(PocketsphinxAnalyzer::inputFormat(), readFrames);
    if (!buffer) return false;
    while (true) {
        if (!from.read(*buffer)) return false;
        if (buffer->frameLength() == 0) return true;
        const std::int16_t* samples = buffer->int16ChannelData(0);
        audio.insert(audio.end(), samples, samples + buffer->frameLength());
    }
}

struct Piece {
    std::size_t start;
    std::size_t length;
    std::vector<std::vector<TimedWord>> utterances;
    bool decoded = false;
};

std::vector<Piece> piecesOf(std::span<const std::int16_t> audio, unsigned decoderCount)
{
    const std::size_t wanted = std::max<std::size_t>(1, std::min<std::size_t>(decoderCount, audio.size() / minimumPieceSamples));
    std::vector<Piece> pieces;
    std::size_t start = 0;
    for (std::size_t cut : SilenceSplitter::cutPoints(audio, wanted)) {
        pieces.push_back({start, cut - start, {}});
        start = cut;
    }
    pieces.push_back({start, audio.size() - start, {}});
    return pieces;
}

bool decodePiece(PocketsphinxDecoder& decoder, std::span<const std::int16_t> audio, Piece& piece)
{
    const std::int64_t pieceEnd = std::int64_t(piece.start + piece.length);
    const HypothesisHandler collect = [&](const std::vector<DecodedWord>& words, bool) {
        std::vector<TimedWord> timed;
        for (const DecodedWord& word : words) {
            const std::int64_t start = std::int64_t(piece.start) + word.startFrame * PocketsphinxDecoder::samplesPerFrame;
            const std::int64_t end = std::min(pieceEnd, std::int64_t(piece.start) + word.endFrame * PocketsphinxDecoder::samplesPerFrame);
            timed.push_back({word.text, {samplesAt(start), samplesAt(std::max(start, end) - start)}});
        }
        piece.utterances.push_back(std::move(timed));
    };
    return decoder.beginStream() && decoder.process(audio.data() + piece.start, piece.length, false, collect) &&
           decoder.endStream(collect);
}

// Where live input that was fed to the decoder lies on the input timeline: the feeder may drop a
// buffer and keep the timeline, so each jump starts a new anchor.
struct TimelineAnchor {
    std::int64_t fedSamples;
    std::int64_t inputSamples;
};

}  // namespace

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

    bool wantsPartials() const
    {
        return std::any_of(transcribers.begin(), transcribers.end(), [](const auto& transcriber) {
            return transcriber->settings().reporting.volatileResults;
        });
    }

    std::int64_t inputPosition(std::int64_t fed) const
    {
        auto anchor = std::upper_bound(anchors.begin(), anchors.end(), fed,
                                       [](std::int64_t value, const TimelineAnchor& a) { return value < a.fedSamples; });
        if (anchor == anchors.begin()) return fed;
        --anchor;
        return anchor->inputSamples + (fed - anchor->fedSamples);
    }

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
                timed.push_back({word.text, {samplesAt(start), samplesAt(std::max(start, end) - start)}});
            }
            deliver(timed, isFinal);
        };
        const AudioFormat format = inputFormat();
        while (std::optional<AnalyzerInput> element = input->next()) {
            const std::shared_ptr<PCMBuffer>& buffer = element->buffer;
            if (failed || !buffer || buffer->frameLength() == 0) continue;
            if (!(buffer->format() == format)) {
                failed = true;
                continue;
            }
            anchorBuffer(element->bufferStartTime);
            if (!liveDecoder->process(buffer->int16ChannelData(0), buffer->frameLength(), partials, publish)) failed = true;
            fedSamples += buffer->frameLength();
        }
        if (!failed && !liveDecoder->endStream(publish)) failed = true;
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
    std::vector<std::int16_t> audio;
    if (!readAll(from, audio)) return false;
    std::vector<Piece> pieces = piecesOf(audio, decoderCount_);
    std::atomic<std::size_t> nextPiece = 0;
    PocketsphinxModel& model = *session_->model;
    const auto work = [&] {
        std::unique_ptr<PocketsphinxDecoder> decoder = model.takeDecoder();
        if (!decoder) return;
        for (std::size_t index = nextPiece++; index < pieces.size(); index = nextPiece++) {
            pieces[index].decoded = decodePiece(*decoder, audio, pieces[index]);
        }
        model.returnDecoder(std::move(decoder));
    };
    std::vector<std::thread> helpers;
    for (std::size_t helper = 1; helper < std::min<std::size_t>(decoderCount_, pieces.size()); ++helper) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& helper : helpers) helper.join();
    if (!std::all_of(pieces.begin(), pieces.end(), [](const Piece& piece) { return piece.decoded; })) return false;
    for (const Piece& piece : pieces) {
        for (const std::vector<TimedWord>& utterance : piece.utterances) session_->deliver(utterance, true);
    }
    return true;
}

bool PocketsphinxAnalyzer::prepareToAnalyze(const std::optional<AudioFormat>& in)
{
    if (session_->transcribers.empty() || finished_) return false;
    if (in && !(*in == inputFormat())) return false;
    if (!session_->liveDecoder) session_->liveDecoder = session_->model->takeDecoder();
    return session_->liveDecoder != nullptr;
}

bool PocketsphinxAnalyzer::start(std::shared_ptr<AnalyzerInputStream> inputSequence)
{
    if (!inputSequence || !session_->liveDecoder || liveThread_.joinable() || finished_) return false;
    if (!session_->liveDecoder->beginStream()) return false;
    session_->input = std::move(inputSequence);
    try {
        liveThread_ = std::thread([session = session_] { session->decodeLive(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool PocketsphinxAnalyzer::finalizeAndFinishThroughEndOfInput()
{
    if (liveThread_.joinable()) liveThread_.join();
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
