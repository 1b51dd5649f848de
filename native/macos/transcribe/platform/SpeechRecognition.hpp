#pragma once

// The speech framework as the transcription jobs call it. Every call blocks until it has an
// answer ("asynchronous" in the framework). A failure is a false result (or no value, where a
// value is returned); the framework's own error never crosses this boundary.
//
// Threading: the SpeechRecognition calls may be made from any thread. A transcriber's results
// are read by one consumer thread while another thread feeds its analyzer; an analyzer is
// driven from one thread at a time.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioFiles.hpp"
#include "platform/AudioFormat.hpp"
#include "platform/MediaTime.hpp"
#include "platform/PCMBuffer.hpp"
#include "runtime/AsyncStream.hpp"

namespace ostrel::platform {

// A locale as the framework holds it.
struct Locale {
    std::string identifier;

    // The BCP 47 form used wherever a locale is printed or compared: "en_US" reads "en-US".
    std::string bcp47Identifier() const
    {
        std::string text = identifier;
        for (char& character : text) {
            if (character == '_') character = '-';
        }
        return text;
    }
};

// One run of a result's text, with the media time range of its words when asked for.
struct TextRun {
    std::string text;
    std::optional<MediaTimeRange> audioTimeRange;
};

// Text whose runs may carry time ranges; its characters are the runs' texts in order.
struct AttributedText {
    std::vector<TextRun> runs;

    std::string characters() const
    {
        std::string text;
        for (const TextRun& run : runs) text += run.text;
        return text;
    }
};

struct SpeechResult {
    AttributedText text;
    MediaTimeRange range;
    bool isFinal = false;
};

enum class TranscriberPreset { transcription };

struct ReportingOptions {
    bool volatileResults = false;
    bool fastResults = false;
};

struct ResultAttributeOptions {
    bool audioTimeRange = false;
};

// How a transcriber is made: a preset, or the option sets (transcription options are always empty).
struct TranscriberSettings {
    Locale locale;
    std::optional<TranscriberPreset> preset;
    ReportingOptions reporting;
    ResultAttributeOptions attributes;
};

enum class ResultsStatus { result, finished, failed };

// A transcriber's results, read by one consumer. Results are held until read; the sequence ends
// after finalization.
class SpeechResultSequence {
public:
    virtual ~SpeechResultSequence() = default;
    // Blocks until the next result (stored in out), the end, or a failure.
    virtual ResultsStatus next(SpeechResult& out) = 0;
};

class SpeechTranscriber {
public:
    virtual ~SpeechTranscriber() = default;
    virtual const TranscriberSettings& settings() const = 0;
    virtual SpeechResultSequence& results() = 0;
};

// One PCM buffer in the analyzer's format and where it starts on the input timeline.
struct AnalyzerInput {
    std::shared_ptr<PCMBuffer> buffer;
    MediaTime bufferStartTime;
};

using AnalyzerInputStream = AsyncStream<AnalyzerInput>;

// Analyses either a file (analyzeSequence) or a stream (prepareToAnalyze, start, then finalize);
// its results go to the transcribers it was made with.
class SpeechAnalyzer {
public:
    virtual ~SpeechAnalyzer() = default;
    // Consumes the whole file; returns once its results are produced.
    virtual bool analyzeSequence(AudioFileReader& from) = 0;
    // Readies the analyzer for stream input in that format (none: its best one); false when it
    // cannot take that format.
    virtual bool prepareToAnalyze(const std::optional<AudioFormat>& in) = 0;
    // Returns once analysis runs in the background on the stream.
    virtual bool start(std::shared_ptr<AnalyzerInputStream> inputSequence) = 0;
    // Returns once all input is consumed and all results are produced.
    virtual bool finalizeAndFinishThroughEndOfInput() = 0;
};

class AssetInstallationRequest {
public:
    virtual ~AssetInstallationRequest() = default;
    // Returns once the model is installed.
    virtual bool downloadAndInstall() = 0;
};

struct AssetInstallationAnswer {
    // False when the framework could not say what is missing.
    bool ok = false;
    // None when nothing is missing.
    std::unique_ptr<AssetInstallationRequest> request;
};

class SpeechRecognition {
public:
    virtual ~SpeechRecognition() = default;
    // Whether transcription can run on this machine at all.
    virtual bool isAvailable() = 0;
    // The framework's own locale equivalent to the given one, or none. Equivalent: the same
    // language and, where the given one names a region, the same region, however it is written
    // ("en-US", "en_US" and "en-us" are one locale; "en" finds the framework's English). The
    // answer is spelled the framework's way, whatever the spelling asked.
    virtual std::optional<Locale> supportedLocale(const Locale& equivalentTo) = 0;
    // The locales whose models are installed, in the framework's spelling.
    virtual std::vector<Locale> installedLocales() = 0;
    // What must be installed before the transcribers can run; request is none when nothing is.
    virtual AssetInstallationAnswer assetInstallationRequest(
        const std::vector<std::shared_ptr<SpeechTranscriber>>& supporting) = 0;
    // The format the analyzer works in best for these transcribers; none when it has no preference.
    virtual std::optional<AudioFormat> bestAvailableAudioFormat(
        const std::vector<std::shared_ptr<SpeechTranscriber>>& compatibleWith) = 0;
    // Never null: a transcriber is a description of work; what cannot run fails later, at analysis.
    virtual std::shared_ptr<SpeechTranscriber> makeTranscriber(const TranscriberSettings& settings) = 0;
    // Never null; the analyzer delivers its results to these transcribers.
    virtual std::unique_ptr<SpeechAnalyzer> makeAnalyzer(std::vector<std::shared_ptr<SpeechTranscriber>> modules) = 0;
};

}  // namespace ostrel::platform
