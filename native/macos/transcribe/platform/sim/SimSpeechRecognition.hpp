#pragma once

// A scripted speech framework. Every behaviour the jobs rely on can be set: availability, which
// requested identifiers are supported and as which locale, the installed locales, what an asset
// request does, the best audio format, and per analysis the results and the step that fails.
// A live analysis really consumes its input stream on a thread of its own, records what arrives
// and can answer each input with results, as the framework does while audio streams in.
//
// Every call is written to a journal (calls()) and, when set, handed to an observer at once, so
// that a test can follow a job that ends its process. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/SpeechRecognition.hpp"

namespace ostrel::platform {

// One input a live analysis took from its stream.
struct SimReceivedInput {
    std::size_t index = 0;           // 0 for the first input of the analysis
    std::int64_t framesBefore = 0;   // the frame lengths of the earlier inputs, summed
    MediaTime bufferStartTime;
    AudioFormat format;
    std::uint32_t frameLength = 0;
    std::vector<std::int16_t> int16Samples;  // the first array's samples, for 16-bit formats
    std::vector<float> floatSamples;         // the first array's samples, for float formats
};

enum class SimFailurePoint { none, analyze, prepare, start, finalize, results };

// What one analysis does.
struct SimAnalysisScript {
    SimFailurePoint failAt = SimFailurePoint::none;
    // With failAt results: how many results are read before reading fails.
    std::size_t resultsBeforeFailure = 0;
    // Produced once a file has been consumed, or when a live analysis is finalized.
    std::vector<SpeechResult> results;
    // Live analysis: answers each input with results produced at once, before the next input is
    // taken. Runs on the analysis thread.
    std::function<std::vector<SpeechResult>(const SimReceivedInput&)> onInput;
    // Live analysis: whether each input's samples are kept; off for input too large to hold,
    // where only the counts matter.
    bool keepsInputSamples = true;
};

enum class SimAssetRequest {
    none,           // nothing is missing: no request comes back
    installs,       // a request whose download installs the transcriber's locale
    downloadFails,  // a request whose download fails
    requestFails,   // asking for a request fails
};

// A result of the text, made of one run per word given, each with its time range in seconds
// at timescale 1000 (words may carry their own spaces).
struct SimWord {
    std::string text;
    std::optional<double> start;
    std::optional<double> end;
};
SpeechResult simResult(const std::vector<SimWord>& words, double start, double end, bool isFinal);

class SimSpeechRecognition final : public SpeechRecognition {
public:
    // Available, with nothing supported or installed and no analyses scripted.
    SimSpeechRecognition();

    void setAvailable(bool available);
    // The requested identifier, compared exactly, is held equivalent to the supported locale.
    void addSupportedLocale(const std::string& requested, Locale supported);
    void setInstalledLocales(std::vector<Locale> locales);
    void setAssetRequest(SimAssetRequest request);
    void setBestAudioFormat(std::optional<AudioFormat> format);
    // Scripts are taken by analyzers in the order they are made; an analyzer without one produces
    // nothing and succeeds.
    void addAnalysis(SimAnalysisScript script);
    // Called with every journal entry as it is written, on the calling thread.
    void setObserver(std::function<void(const std::string&)> observer);

    // Journal entries, in order: "isAvailable", "supportedLocale en-US", "installedLocales",
    // "makeTranscriber en_US preset", "assetInstallationRequest en_US", "downloadAndInstall en_US",
    // "bestAvailableAudioFormat", "makeAnalyzer", "analyzeSequence frames=16000",
    // "prepareToAnalyze int16/16000/1", "start", "input start=0/16000 frames=32768",
    // "end of input", "finalize".
    std::vector<std::string> calls() const;
    // Every input taken by every live analysis, in arrival order.
    std::vector<SimReceivedInput> received() const;
    std::vector<Locale> installed() const;

    bool isAvailable() override;
    std::optional<Locale> supportedLocale(const Locale& equivalentTo) override;
    std::vector<Locale> installedLocales() override;
    AssetInstallationAnswer assetInstallationRequest(
        const std::vector<std::shared_ptr<SpeechTranscriber>>& supporting) override;
    std::optional<AudioFormat> bestAvailableAudioFormat(
        const std::vector<std::shared_ptr<SpeechTranscriber>>& compatibleWith) override;
    std::shared_ptr<SpeechTranscriber> makeTranscriber(const TranscriberSettings& settings) override;
    std::unique_ptr<SpeechAnalyzer> makeAnalyzer(std::vector<std::shared_ptr<SpeechTranscriber>> modules) override;

    // The journal and state shared with the transcribers, analyzers and requests made here.
    struct State;

private:
    std::shared_ptr<State> state_;
};

// "int16/16000/1", with "/interleaved" for interleaved formats of more than one channel.
std::string simDescription(const AudioFormat& format);

}  // namespace ostrel::platform
