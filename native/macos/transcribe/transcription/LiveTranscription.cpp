#include "transcription/LiveTranscription.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>

#include "output/JsonFormat.hpp"
#include "output/JsonLine.hpp"
#include "output/Milliseconds.hpp"
#include "runtime/Latch.hpp"
#include "runtime/StackThread.hpp"
#include "transcription/Locales.hpp"
#include "transcription/StreamAudio.hpp"
#include "transcription/StreamFeeder.hpp"
#include "transcription/TextTrimming.hpp"

namespace ostrel::Transcription {
namespace {

constexpr const char* couldNotStart = "Live transcription could not be started.";

using Clock = std::chrono::system_clock;

// Prints every non-blank result as it arrives and returns the untrimmed final results joined
// without separators; no value when reading the results failed. Stops printing once cancelled.
std::optional<std::string> printResults(const Platform& platform, platform::SpeechTranscriber& transcriber,
                                        Clock::time_point ready, const std::atomic<bool>& cancelled)
{
    std::string finalText;
    platform::SpeechResultSequence& results = transcriber.results();
    platform::SpeechResult result;
    for (;;) {
        const platform::ResultsStatus status = results.next(result);
        if (status == platform::ResultsStatus::finished) return finalText;
        if (status == platform::ResultsStatus::failed) return std::nullopt;
        const std::string text = result.text.characters();
        if (result.isFinal) finalText += text;
        const std::string trimmed = trimmingWhitespaceAndNewlines(text);
        if (trimmed.empty() || cancelled) continue;
        writeLine({{"kind", result.isFinal ? "final" : "partial"},
                   {"text", trimmed},
                   {"start", RawJSON{jsonSeconds(result.range.start.seconds())}},
                   {"end", RawJSON{jsonSeconds(result.range.endSeconds())}},
                   {"ms", millisecondsBetween(ready, platform.system.now())}});
    }
}

}  // namespace

void stream(const Platform& platform, const std::vector<std::string>& wanted)
{
    const Clock::time_point start = platform.system.now();
    const platform::Locale locale = requireSupportedLocale(platform, wanted);
    requireInstalledModel(platform, locale);

    platform::TranscriberSettings settings;
    settings.locale = locale;
    settings.reporting = {.volatileResults = true, .fastResults = true};
    const std::shared_ptr<platform::SpeechTranscriber> transcriber = platform.speech.makeTranscriber(settings);
    const std::optional<platform::AudioFormat> format = platform.speech.bestAvailableAudioFormat({transcriber});
    const std::unique_ptr<platform::SpeechAnalyzer> analyzer = platform.speech.makeAnalyzer({transcriber});

    // Bounded, so that memory stays flat however fast the caller writes; every buffer still
    // reaches the analyzer, the pump just waits for it.
    const double analyzerRate = format ? format->sampleRate() : StreamAudio::sampleRate;
    const auto input = std::make_shared<platform::AnalyzerInputStream>(
        std::size_t(StreamAudio::readAheadSeconds * analyzerRate),
        [](const platform::AnalyzerInput& element) { return element.buffer ? element.buffer->frameLength() : 0u; });
    const std::shared_ptr<StreamFeeder> feeder = StreamFeeder::make(format, input, platform.audioFiles);
    if (!feeder) fail(Failure::failed, "Audio from this machine could not be prepared for the recogniser.");
    const std::shared_ptr<Latch> latch = Latch::make();
    // Input is read from now on, whether or not the analyzer has started: buffers wait in the
    // stream until it is full.
    const bool pumping = startDetachedThread(oneMebibyte, [feeder, input, latch] {
        pumpStandardInput(*feeder);
        feeder->drain();
        input->finish();
        latch->trip();
    });
    // Without the pump nothing would ever end the run.
    if (!pumping) fail(Failure::failed, couldNotStart);

    if (!analyzer->prepareToAnalyze(format)) fail(Failure::failed, couldNotStart);
    if (!analyzer->start(input)) fail(Failure::failed, couldNotStart);

    const Clock::time_point ready = platform.system.now();
    writeLine({{"kind", "ready"},
               {"locale", locale.bcp47Identifier()},
               {"sampleRate", std::int64_t(StreamAudio::sampleRate)},
               {"encoding", StreamAudio::encoding},
               {"channels", StreamAudio::channels},
               {"ms", millisecondsBetween(start, ready)}});

    // The results task runs beside the job until its sequence ends; like every other thread here
    // it is never joined and ends with the process.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    const auto finalTextPromise = std::make_shared<std::promise<std::optional<std::string>>>();
    std::future<std::optional<std::string>> finalText = finalTextPromise->get_future();
    const bool printing = startDetachedThread(oneMebibyte, [&platform, transcriber, ready, cancelled, finalTextPromise] {
        finalTextPromise->set_value(printResults(platform, *transcriber, ready, *cancelled));
    });
    // Without it no result would ever be read, and the analysis could not finish.
    if (!printing) fail(Failure::failed, couldNotStart);

    latch->wait();
    if (!analyzer->finalizeAndFinishThroughEndOfInput()) {
        *cancelled = true;
        fail(Failure::failed, "Live transcription could not be finished.");
    }
    const std::string text = finalText.get().value_or("");
    emit({{"kind", "done"},
          {"text", trimmingWhitespaceAndNewlines(text)},
          {"audioMs", durationMs(feeder->framesFed(), StreamAudio::sampleRate)},
          {"ms", millisecondsBetween(ready, platform.system.now())},
          {"locale", locale.bcp47Identifier()}},
         0);
}

void pumpStandardInput(StreamFeeder& into)
{
    std::vector<std::uint8_t> buffer(StreamAudio::readChunk);
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (count > 0) {
            into.feed(std::span<const std::uint8_t>(buffer.data(), std::size_t(count)));
        } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
            // A read error other than an interruption ends input quietly, like end of file.
            return;
        }
    }
}

}  // namespace ostrel::Transcription
