/*
 * Runs speech analysis on a file or on live input and hands the resulting segments to every
 * transcriber. Both ways share one Session, which holds the engine source, the language and the
 * transcribers. A file is decoded on the caller's thread inside analyzeSequence. Live input needs
 * prepareToAnalyze first, which opens the engine, then start, which decodes on a thread that keeps
 * the session alive. finalizeAndFinishThroughEndOfInput joins that thread and then finishes the
 * transcribers, after which no new analysis is accepted.
 */
#include "platform/linux/whisper/WhisperAnalyzer.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <system_error>

#include "platform/linux/whisper/LiveUtterances.hpp"

namespace ostrel::platform::whisper {
namespace {

// One second of input per read; the same buffer is refilled for the whole file.
constexpr std::uint32_t readFrames = 16000;

// A file that stops decoding midway ends its analysis.
struct UnreadableInput {};

}  // namespace

struct WhisperAnalyzer::Session {
    EngineSource engines;
    std::string language;
    std::vector<std::shared_ptr<WhisperTranscriber>> transcribers;
    // Set by prepareToAnalyze and kept, so that a second call reuses it; start refuses to run
    // without it.
    std::shared_ptr<const WhisperEngine> liveEngine;
    std::shared_ptr<AnalyzerInputStream> input;
    // Written by the live thread and read by finalizeAndFinishThroughEndOfInput only after the
    // join, which is why it needs no lock.
    bool failed = false;

    // One transcriber that asks for time ranges is enough: segments are built once and the same
    // ones go to all of them.
    bool wantsWordTimes() const
    {
        return std::any_of(transcribers.begin(), transcribers.end(),
                           [](const auto& transcriber) { return transcriber->settings().attributes.audioTimeRange; });
    }

    // The language token for the engine's model: none for a model that knows English alone, and
    // no value at all when a multilingual model lacks the language.
    std::optional<int> languageToken(const WhisperEngine& engine) const
    {
        // For a model that knows English alone, "en" gives -1 and "de" gives no value, which makes
        // the analysis fail.
        if (!engine.vocabulary().isMultilingual()) return language == "en" ? std::optional<int>(-1) : std::nullopt;
        return engine.vocabulary().languageToken(language);
    }

    // Decodes the input to its end, delivering each window's segments as finals.
    bool transcribe(const WhisperEngine& engine, const SampleReader& read)
    {
        const std::optional<int> language = languageToken(engine);
        if (!language) return false;
        NetworkWindows windows(engine);
        LongFormTranscription transcription(windows, engine.vocabulary(), *language);
        const bool timed = wantsWordTimes();
        // Words are timed inside the callback because spokenSegments needs the model to still hold
        // the span's window.
        transcription.run(read, [&](const DecodedSpan& span) {
            for (const SpokenSegment& segment : spokenSegments(windows, engine.vocabulary(), *language, span, timed)) {
                for (const std::shared_ptr<WhisperTranscriber>& transcriber : transcribers) {
                    transcriber->deliver(segment, true);
                }
            }
        });
        return true;
    }

    bool wantsPartials() const
    {
        return std::any_of(transcribers.begin(), transcribers.end(),
                           [](const auto& transcriber) { return transcriber->settings().reporting.volatileResults; });
    }

    void deliver(const SpokenSegment& segment, bool isFinal)
    {
        for (const std::shared_ptr<WhisperTranscriber>& transcriber : transcribers) transcriber->deliver(segment, isFinal);
    }

    // Body of the live thread. Running out of memory while decoding is caught here, not just in
    // the thread's own handler, so that the draining loop at the end still runs.
    void decodeLive()
    {
        // prepareToAnalyze made sure the model has the language.
        const int language = languageToken(*liveEngine).value_or(-1);
        const AudioFormat format = inputFormat();
        try {
            NetworkWindows windows(*liveEngine);
            LiveUtterances utterances(windows, liveEngine->vocabulary(), language, wantsPartials(), wantsWordTimes(),
                                      [this](const SpokenSegment& segment, bool isFinal) { deliver(segment, isFinal); });
            std::int64_t fed = 0;
            while (std::optional<AnalyzerInput> element = input->next()) {
                const std::shared_ptr<PCMBuffer>& buffer = element->buffer;
                // After a failure the loop keeps taking elements without decoding them; empty
                // buffers are skipped and do not move the position.
                if (failed || !buffer || buffer->frameLength() == 0) continue;
                // Input is not converted: one buffer in another format fails the whole run.
                if (!(buffer->format() == format)) {
                    failed = true;
                    continue;
                }
                const MediaTime& start = element->bufferStartTime;
                // The start time is turned into a sample position: value 48000 at timescale 24000
                // is 2 s, so sample 32000. A buffer without a valid timescale is taken to follow
                // the last one: after 1600 frames at 32000 it starts at 33600.
                const std::int64_t position =
                    start.timescale > 0 ? std::llround(double(start.value) * sampleRate / double(start.timescale)) : fed;
                utterances.feed(std::span<const float>(buffer->floatChannelData(0), buffer->frameLength()), position);
                fed = position + buffer->frameLength();
            }
            if (!failed) utterances.finish();
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        // Whatever the analysis made of it, the input is drained so that its feeder never blocks.
        while (input->next()) {
        }
    }
};

AudioFormat WhisperAnalyzer::inputFormat()
{
    return *AudioFormat::make(SampleType::float32, sampleRate, 1, true);
}

WhisperAnalyzer::WhisperAnalyzer(EngineSource engines, std::string language,
                                 std::vector<std::shared_ptr<WhisperTranscriber>> transcribers)
    : session_(std::make_shared<Session>())
{
    session_->engines = std::move(engines);
    session_->language = std::move(language);
    session_->transcribers = std::move(transcribers);
}

WhisperAnalyzer::~WhisperAnalyzer()
{
    // A live run whose input never ends must not block whoever drops the analyzer; the thread
    // holds the session.
    if (liveThread_.joinable()) liveThread_.detach();
}

// Returns once the whole file is decoded. It does not set finished_, so further files can be
// analysed until the analyzer is finalized.
bool WhisperAnalyzer::analyzeSequence(AudioFileReader& from)
{
    if (session_->transcribers.empty() || finished_ || liveThread_.joinable()) return false;
    try {
        const std::shared_ptr<const WhisperEngine> engine = session_->engines(false);
        if (!engine) return false;
        const std::shared_ptr<PCMBuffer> buffer = PCMBuffer::make(inputFormat(), readFrames);
        if (!buffer) return false;
        std::uint32_t offset = 0;
        // Serves the decoder from the buffer and refills it only when it is used up, so a call may
        // return less than asked: with 16000 frames buffered, requests for 10000 get 10000, then
        // 6000. Zero means the end of the file.
        const SampleReader read = [&](std::span<float> into) -> std::size_t {
            if (offset == buffer->frameLength()) {
                // The return value can only tell a count or the end, so a read failure leaves the
                // decoding as an exception, caught below. Segments delivered before it stay
                // delivered.
                if (!from.read(*buffer)) throw UnreadableInput{};
                offset = 0;
                if (buffer->frameLength() == 0) return 0;
            }
            const std::size_t count = std::min<std::size_t>(into.size(), buffer->frameLength() - offset);
            std::copy_n(buffer->floatChannelData(0) + offset, count, into.begin());
            offset += std::uint32_t(count);
            return count;
        };
        return session_->transcribe(*engine, read);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const UnreadableInput&) {
        return false;
    }
}

// Must succeed before start. It opens the live engine on the first call, and fails when the format
// differs from inputFormat or the model lacks the language.
bool WhisperAnalyzer::prepareToAnalyze(const std::optional<AudioFormat>& in)
{
    if (session_->transcribers.empty() || finished_) return false;
    if (in && !(*in == inputFormat())) return false;
    try {
        if (!session_->liveEngine) session_->liveEngine = session_->engines(true);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return session_->liveEngine != nullptr && session_->languageToken(*session_->liveEngine).has_value();
}

bool WhisperAnalyzer::start(std::shared_ptr<AnalyzerInputStream> inputSequence)
{
    if (!inputSequence || !session_->liveEngine || liveThread_.joinable() || finished_) return false;
    session_->input = std::move(inputSequence);
    try {
        // The thread captures its own reference to the session and nothing of the analyzer, which
        // may be destroyed while it runs.
        liveThread_ = std::thread([session = session_] {
            try {
                session->decodeLive();
            } catch (const std::bad_alloc&) {
                session->failed = true;
            }
        });
    } catch (const std::system_error&) {
        // No thread was created, so liveThread_ stays unjoinable and start may be called again.
        return false;
    }
    return true;
}

bool WhisperAnalyzer::finalizeAndFinishThroughEndOfInput()
{
    // Blocks until the live input has ended and been drained.
    if (liveThread_.joinable()) liveThread_.join();
    // The transcribers are finished once; a repeated call just returns the same result.
    if (!finished_) {
        for (const std::shared_ptr<WhisperTranscriber>& transcriber : session_->transcribers) {
            transcriber->finish(session_->failed);
        }
        finished_ = true;
    }
    return !session_->failed;
}

}  // namespace ostrel::platform::whisper
