/*
 * Plays back scripted speech analyses and journals each step. Settings, the queue of scripts, the
 * journal and the received inputs sit in one mutex-guarded state, which the recognizer shares with
 * the transcribers, installation requests and analyzers it makes. An analyzer takes the next
 * script when it is made and holds the result sequences of its transcribers. From there results
 * flow either from a file read in one call, or from a detached thread that drains an input stream
 * and may answer each input. Finalizing comes last: it waits for that thread, delivers the
 * remaining results and finishes the sequences, which lets blocked readers end.
 */
#include "platform/sim/SimSpeechRecognition.hpp"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>
#include <utility>

namespace ostrel::platform {

// Held through shared_ptr by each object made from the recognizer and by the live analysis thread,
// so it outlives whichever of them goes first. The mutex guards all the fields below.
struct SimSpeechRecognition::State {
    mutable std::mutex mutex;
    bool available = true;
    std::map<std::string, Locale> supported;
    std::vector<Locale> installed;
    SimAssetRequest assetRequest = SimAssetRequest::none;
    std::optional<AudioFormat> bestFormat;
    std::deque<SimAnalysisScript> scripts;
    std::function<void(const std::string&)> observer;
    std::vector<std::string> calls;
    std::vector<SimReceivedInput> received;

    // Takes the mutex itself, which is not recursive, so callers must not hold it. The observer is
    // copied under the lock and called after it is released, so it may call back into the
    // simulator. With several threads recording at once, observer calls can therefore overlap or
    // arrive in another order than the journal's.
    void record(const std::string& call)
    {
        std::function<void(const std::string&)> notify;
        {
            std::lock_guard lock(mutex);
            calls.push_back(call);
            notify = observer;
        }
        if (notify) notify(call);
    }
};

namespace {

using State = SimSpeechRecognition::State;

// Results produced by an analysis and read by one consumer; reading blocks until a result is
// there, the sequence is finished, or the scripted failure is reached.
class SimResultSequence final : public SpeechResultSequence {
public:
    // Once count results have been delivered, each further next() fails; a count of 0 fails the
    // first read. Waiters are woken because the new limit may already be reached.
    void failAfter(std::size_t count)
    {
        std::lock_guard lock(mutex_);
        failAfter_ = count;
        changed_.notify_all();
    }

    void produce(const std::vector<SpeechResult>& results)
    {
        std::lock_guard lock(mutex_);
        pending_.insert(pending_.end(), results.begin(), results.end());
        changed_.notify_all();
    }

    void finish()
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }

    // The failure is tested before the queue: with failAfter(2) and three results queued, two
    // reads succeed and the third fails, leaving the last result unread. Queued results come
    // before the end, so finish() loses nothing that was produced earlier. If fewer results than
    // the limit arrive, the sequence finishes normally.
    ResultsStatus next(SpeechResult& out) override
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return failing() || !pending_.empty() || finished_; });
        if (failing()) return ResultsStatus::failed;
        if (pending_.empty()) return ResultsStatus::finished;
        out = std::move(pending_.front());
        pending_.pop_front();
        ++delivered_;
        return ResultsStatus::result;
    }

private:
    bool failing() const { return failAfter_ && delivered_ >= *failAfter_; }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<SpeechResult> pending_;
    std::size_t delivered_ = 0;
    std::optional<std::size_t> failAfter_;
    bool finished_ = false;
};

// The sequence is shared rather than owned outright, so an analyzer or its thread can still
// produce into it after the transcriber is gone.
class SimTranscriber final : public SpeechTranscriber {
public:
    explicit SimTranscriber(TranscriberSettings settings) : settings_(std::move(settings)) {}
    const TranscriberSettings& settings() const override { return settings_; }
    SpeechResultSequence& results() override { return *results_; }
    const std::shared_ptr<SimResultSequence>& sequence() const { return results_; }

private:
    TranscriberSettings settings_;
    std::shared_ptr<SimResultSequence> results_ = std::make_shared<SimResultSequence>();
};

class SimInstallationRequest final : public AssetInstallationRequest {
public:
    SimInstallationRequest(std::shared_ptr<State> state, Locale locale, bool installs)
        : state_(std::move(state)), locale_(std::move(locale)), installs_(installs)
    {
    }

    bool downloadAndInstall() override
    {
        // Recorded before the lock below is taken, since record() locks the same mutex. A failing
        // download is journaled too.
        state_->record("downloadAndInstall " + locale_.identifier);
        if (!installs_) return false;
        std::lock_guard lock(state_->mutex);
        // Appended without looking for duplicates: installing the same locale twice lists it
        // twice.
        state_->installed.push_back(locale_);
        return true;
    }

private:
    std::shared_ptr<State> state_;
    Locale locale_;
    bool installs_;
};

// What the consumer thread of a live analysis shares with its analyzer.
struct LiveAnalysis {
    std::mutex mutex;
    std::condition_variable ended;
    bool inputEnded = false;
};

std::string describeTime(const MediaTime& time)
{
    return std::to_string(time.value) + "/" + std::to_string(time.timescale);
}

// The input must carry a buffer. Samples are copied, so the record stays valid after the buffer is
// reused or freed.
SimReceivedInput receivedInput(const AnalyzerInput& input, std::size_t index, std::int64_t framesBefore,
                               bool keepsSamples)
{
    const PCMBuffer& buffer = *input.buffer;
    SimReceivedInput received{.index = index,
                              .framesBefore = framesBefore,
                              .bufferStartTime = input.bufferStartTime,
                              .format = buffer.format(),
                              .frameLength = buffer.frameLength(),
                              .int16Samples = {},
                              .floatSamples = {}};
    if (!keepsSamples) return received;
    // Interleaved data holds all channels in the first array, planar data only the first channel:
    // 4 stereo frames give 8 samples interleaved and 4 planar.
    const std::size_t samples = std::size_t(buffer.frameLength()) *
                                (buffer.format().isInterleaved() ? buffer.format().channelCount() : 1);
    if (const std::int16_t* data = buffer.int16ChannelData(0)) received.int16Samples.assign(data, data + samples);
    if (const float* data = buffer.floatChannelData(0)) received.floatSamples.assign(data, data + samples);
    return received;
}

// Each output gets its own full copy of the results, so transcribers sharing an analyzer do not
// take results from each other.
void deliver(const std::vector<std::shared_ptr<SimResultSequence>>& outputs, const std::vector<SpeechResult>& results)
{
    for (const auto& output : outputs) output->produce(results);
}

class SimAnalyzer final : public SpeechAnalyzer {
public:
    SimAnalyzer(std::shared_ptr<State> state, std::vector<std::shared_ptr<SimResultSequence>> outputs,
                SimAnalysisScript script)
        : state_(std::move(state)), outputs_(std::move(outputs)), script_(std::move(script))
    {
        // Armed at construction, before anything can be produced. This failure shows only to the
        // reader of the results; the analyzer's own calls still succeed.
        if (script_.failAt == SimFailurePoint::results) {
            for (const auto& output : outputs_) output->failAfter(script_.resultsBeforeFailure);
        }
    }

    // Reads the file to its end before any result is delivered. Success leaves the sequences open:
    // a reader that has drained them blocks until finalizeAndFinishThroughEndOfInput() finishes
    // them. The scripted failure returns without touching the file.
    bool analyzeSequence(AudioFileReader& from) override
    {
        if (script_.failAt == SimFailurePoint::analyze) {
            state_->record("analyzeSequence failed");
            return false;
        }
        const std::optional<std::int64_t> frames = consume(from);
        if (!frames) {
            state_->record("analyzeSequence unreadable");
            return false;
        }
        state_->record("analyzeSequence frames=" + std::to_string(*frames));
        deliver(outputs_, script_.results);
        return true;
    }

    bool prepareToAnalyze(const std::optional<AudioFormat>& in) override
    {
        state_->record("prepareToAnalyze " + (in ? simDescription(*in) : std::string("none")));
        return script_.failAt != SimFailurePoint::prepare;
    }

    // Returns as soon as the thread is launched; input is consumed in the background. On the
    // scripted failure live_ stays unset, so finalizing has no thread to wait for.
    bool start(std::shared_ptr<AnalyzerInputStream> inputSequence) override
    {
        state_->record("start");
        if (script_.failAt == SimFailurePoint::start) return false;
        live_ = std::make_shared<LiveAnalysis>();
        // Never joined: the thread holds its own share of the state and ends with its stream.
        std::thread([state = state_, live = live_, outputs = outputs_, onInput = script_.onInput,
                     keepsSamples = script_.keepsInputSamples, stream = std::move(inputSequence)] {
            std::size_t index = 0;
            std::int64_t frames = 0;
            while (std::optional<AnalyzerInput> input = stream->next()) {
                // The count is passed before this input is added: three inputs of 4096 frames get
                // framesBefore 0, 4096 and 8192.
                SimReceivedInput received = receivedInput(*input, index++, frames, keepsSamples);
                frames += received.frameLength;
                // Journaled before the input is stored, so an observer told of it may not find it
                // in received() yet.
                state->record("input start=" + describeTime(received.bufferStartTime) +
                              " frames=" + std::to_string(received.frameLength));
                {
                    std::lock_guard lock(state->mutex);
                    state->received.push_back(received);
                }
                // Called without any lock held, so the callback may use the simulator.
                if (onInput) deliver(outputs, onInput(received));
            }
            // Journaled before the flag is set, so that "end of input" precedes the "finalize"
            // entry of the waiting analyzer.
            state->record("end of input");
            std::lock_guard lock(live->mutex);
            live->inputEnded = true;
            live->ended.notify_all();
        }).detach();
        return true;
    }

    // After a successful start() this blocks until the stream has ended, so the stream must be
    // ended by then or from another thread. Waiting first also places the script's final results
    // behind those that answered single inputs. For a file the results were delivered by
    // analyzeSequence() and are not repeated. The scripted failure leaves the sequences
    // unfinished.
    bool finalizeAndFinishThroughEndOfInput() override
    {
        if (live_) {
            std::unique_lock lock(live_->mutex);
            live_->ended.wait(lock, [this] { return live_->inputEnded; });
        }
        state_->record("finalize");
        if (script_.failAt == SimFailurePoint::finalize) return false;
        if (live_) deliver(outputs_, script_.results);
        for (const auto& output : outputs_) output->finish();
        return true;
    }

private:
    // Reads the whole file in its own format; no value when it cannot be decoded.
    static std::optional<std::int64_t> consume(AudioFileReader& file)
    {
        const std::shared_ptr<PCMBuffer> buffer = PCMBuffer::make(file.fileFormat(), 4096);
        if (!buffer) return std::nullopt;
        std::int64_t frames = 0;
        for (;;) {
            if (!file.read(*buffer)) return std::nullopt;
            // An empty read marks the end. With full reads, 10000 frames come as 4096, 4096, 1808
            // and 0. A file without frames gives 0, which is a value and counts as success,
            // whereas a failed read discards the count so far.
            if (buffer->frameLength() == 0) return frames;
            frames += buffer->frameLength();
        }
    }

    std::shared_ptr<State> state_;
    std::vector<std::shared_ptr<SimResultSequence>> outputs_;
    SimAnalysisScript script_;
    std::shared_ptr<LiveAnalysis> live_;
};

// The words come in a fixed order, so equal settings give equal journal entries, such as "en_US
// preset volatileResults".
std::string describeSettings(const TranscriberSettings& settings)
{
    std::string text = settings.locale.identifier;
    if (settings.preset) text += " preset";
    if (settings.reporting.volatileResults) text += " volatileResults";
    if (settings.reporting.fastResults) text += " fastResults";
    if (settings.attributes.audioTimeRange) text += " audioTimeRange";
    return text;
}

// Rounds to the nearest millisecond: 1.5 seconds becomes 1500/1000.
MediaTime milliseconds(double seconds) { return MediaTime{std::llround(seconds * 1000), 1000}; }

}  // namespace

SpeechResult simResult(const std::vector<SimWord>& words, double start, double end, bool isFinal)
{
    SpeechResult result;
    for (const SimWord& word : words) {
        TextRun run{word.text, std::nullopt};
        if (word.start && word.end) {
            // Start and duration are rounded separately, so their sum can miss the rounded end by
            // a millisecond: 0.0006 to 0.0014 gives start 1 and duration 1, although the end alone
            // rounds to 1. A word lacking either time gets no range.
            run.audioTimeRange = MediaTimeRange{milliseconds(*word.start), milliseconds(*word.end - *word.start)};
        }
        result.text.runs.push_back(std::move(run));
    }
    // Taken from the arguments, not derived from the words, so the two may disagree.
    result.range = MediaTimeRange{milliseconds(start), milliseconds(end - start)};
    result.isFinal = isFinal;
    return result;
}

std::string simDescription(const AudioFormat& format)
{
    std::string text = format.sampleType() == SampleType::int16 ? "int16" : "float32";
    char rate[32];
    // %g drops trailing zeros, giving "16000" or "44100", but keeps six significant digits: a rate
    // of 1000000 would read "1e+06".
    std::snprintf(rate, sizeof rate, "%g", format.sampleRate());
    text += "/" + std::string(rate) + "/" + std::to_string(format.channelCount());
    if (format.isInterleaved()) text += "/interleaved";
    return text;
}

SimSpeechRecognition::SimSpeechRecognition() : state_(std::make_shared<State>()) {}

void SimSpeechRecognition::setAvailable(bool available)
{
    std::lock_guard lock(state_->mutex);
    state_->available = available;
}

// Adding the same identifier again replaces its locale.
void SimSpeechRecognition::addSupportedLocale(const std::string& requested, Locale supported)
{
    std::lock_guard lock(state_->mutex);
    state_->supported.insert_or_assign(requested, std::move(supported));
}

void SimSpeechRecognition::setInstalledLocales(std::vector<Locale> locales)
{
    std::lock_guard lock(state_->mutex);
    state_->installed = std::move(locales);
}

void SimSpeechRecognition::setAssetRequest(SimAssetRequest request)
{
    std::lock_guard lock(state_->mutex);
    state_->assetRequest = request;
}

void SimSpeechRecognition::setBestAudioFormat(std::optional<AudioFormat> format)
{
    std::lock_guard lock(state_->mutex);
    state_->bestFormat = format;
}

void SimSpeechRecognition::addAnalysis(SimAnalysisScript script)
{
    std::lock_guard lock(state_->mutex);
    state_->scripts.push_back(std::move(script));
}

// An empty function turns notification off. A call that has already copied the old observer may
// still run it after this returns.
void SimSpeechRecognition::setObserver(std::function<void(const std::string&)> observer)
{
    std::lock_guard lock(state_->mutex);
    state_->observer = std::move(observer);
}

std::vector<std::string> SimSpeechRecognition::calls() const
{
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

// A snapshot that can still grow while a live analysis runs; that analysis has stored all its
// inputs once its finalizing call returns.
std::vector<SimReceivedInput> SimSpeechRecognition::received() const
{
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

// Unlike installedLocales(), leaves no journal entry, so a test can look without disturbing the
// journal.
std::vector<Locale> SimSpeechRecognition::installed() const
{
    std::lock_guard lock(state_->mutex);
    return state_->installed;
}

bool SimSpeechRecognition::isAvailable()
{
    // Recorded before the answer is read, so an observer that changes the availability on this
    // entry decides the answer. The other queries follow the same order.
    state_->record("isAvailable");
    std::lock_guard lock(state_->mutex);
    return state_->available;
}

std::optional<Locale> SimSpeechRecognition::supportedLocale(const Locale& equivalentTo)
{
    state_->record("supportedLocale " + equivalentTo.identifier);
    std::lock_guard lock(state_->mutex);
    const auto found = state_->supported.find(equivalentTo.identifier);
    if (found == state_->supported.end()) return std::nullopt;
    return found->second;
}

std::vector<Locale> SimSpeechRecognition::installedLocales()
{
    state_->record("installedLocales");
    std::lock_guard lock(state_->mutex);
    return state_->installed;
}

AssetInstallationAnswer SimSpeechRecognition::assetInstallationRequest(
    const std::vector<std::shared_ptr<SpeechTranscriber>>& supporting)
{
    // Only the first transcriber's locale counts; an empty list or a null first entry falls back
    // to a default Locale.
    const Locale locale = supporting.empty() || !supporting.front() ? Locale{} : supporting.front()->settings().locale;
    state_->record("assetInstallationRequest " + locale.identifier);
    SimAssetRequest request;
    {
        std::lock_guard lock(state_->mutex);
        request = state_->assetRequest;
    }
    AssetInstallationAnswer answer;
    // With none the answer is ok without a request, with requestFails it is not ok and has none,
    // and with downloadFails it is ok with a request that fails later. The outcome is fixed here:
    // changing the setting afterwards does not alter a request already handed out.
    answer.ok = request != SimAssetRequest::requestFails;
    if (request == SimAssetRequest::installs || request == SimAssetRequest::downloadFails) {
        answer.request = std::make_unique<SimInstallationRequest>(state_, locale, request == SimAssetRequest::installs);
    }
    return answer;
}

std::optional<AudioFormat> SimSpeechRecognition::bestAvailableAudioFormat(
    const std::vector<std::shared_ptr<SpeechTranscriber>>&)
{
    state_->record("bestAvailableAudioFormat");
    std::lock_guard lock(state_->mutex);
    return state_->bestFormat;
}

std::shared_ptr<SpeechTranscriber> SimSpeechRecognition::makeTranscriber(const TranscriberSettings& settings)
{
    state_->record("makeTranscriber " + describeSettings(settings));
    return std::make_shared<SimTranscriber>(settings);
}

std::unique_ptr<SpeechAnalyzer> SimSpeechRecognition::makeAnalyzer(std::vector<std::shared_ptr<SpeechTranscriber>> modules)
{
    state_->record("makeAnalyzer");
    std::vector<std::shared_ptr<SimResultSequence>> outputs;
    for (const auto& module : modules) {
        // Only transcribers made here can receive results.
        if (const auto transcriber = std::dynamic_pointer_cast<SimTranscriber>(module)) {
            outputs.push_back(transcriber->sequence());
        }
    }
    // The script is used up by making the analyzer, even if that never runs. With the queue empty
    // the default script stays, which succeeds without results.
    SimAnalysisScript script;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->scripts.empty()) {
            script = std::move(state_->scripts.front());
            state_->scripts.pop_front();
        }
    }
    return std::make_unique<SimAnalyzer>(state_, std::move(outputs), std::move(script));
}

}  // namespace ostrel::platform
