#include "platform/linux/pulse/PulseTapCapture.hpp"

#include <pulse/timeval.h>

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

namespace ostrel::platform::pulse {

namespace {

constexpr auto kCyclePeriod = std::chrono::milliseconds(20);
// Enough to ride over the server's delivery jitter without a hole in the audio: PipeWire delivers
// in bursts up to about 130 ms apart, and further apart while a stream moves.
constexpr double kReserveSeconds = 0.16;
// Beyond this a stream runs ahead of the clock and is pulled back to its reserve.
constexpr double kMaximumSeconds = 0.5;
// The crossfade where a moved stream's new monitor takes over from its old one: long enough that
// the join leaves no click (a tone's splash 300 Hz off stays 70 dB down), short against the audio
// the move itself loses.
constexpr double kJoinSeconds = 0.005;
constexpr const char* kStreamName = "ostrel system audio";
// Small fragments: with the server's default a quiet sink delivers almost nothing at first (on
// PulseAudio even 40 ms leaves a null sink silent for seconds). PipeWire runs its graph at the
// largest power of two that fits the smallest fragment asked for; at 512 frames (what 20 ms gives)
// its Pulse server drops and repeats whole blocks of a monitor's audio, more so with a second
// reader beside ours, so there fragments are 40 ms and the graph stays at its default 1024.
constexpr pa_usec_t kFragmentMilliseconds = 20;
constexpr pa_usec_t kPipeWireFragmentMilliseconds = 40;
// The most a sink renders ahead (a timer-scheduled sink buffers up to 2 s): if a playing stream
// has given nothing by then, the timeline starts without it.
constexpr auto kFirstAudioWait = std::chrono::milliseconds(2500);
constexpr auto kFirstAudioPoll = std::chrono::milliseconds(2);
// How long a server may be away (a restart) before the capture is lost.
constexpr auto kReconnectWindow = std::chrono::seconds(12);
// How often a monitor that failed before it got going is tried again.
constexpr std::uint64_t kCyclesPerRetry = 5;

std::size_t framesFor(double seconds, std::uint32_t rate) { return static_cast<std::size_t>(seconds * rate); }

}  // namespace

PulseTapCapture::PulseTapCapture(PulseConnection& connection, PulseTapSource source, SerialQueue& queue,
                                 AudioDeviceIOBlock block, std::function<void()> onStreamFailed,
                                 std::function<void()> onLost)
    : connection_(connection),
      source_(std::move(source)),
      queue_(queue),
      block_(std::move(block)),
      onStreamFailed_(std::move(onStreamFailed)),
      onLost_(std::move(onLost)),
      mixer_(framesFor(kReserveSeconds, source_.rate), framesFor(kMaximumSeconds, source_.rate),
             framesFor(kJoinSeconds, source_.rate))
{
}

PulseTapCapture::~PulseTapCapture() { stop(); }

bool PulseTapCapture::start()
{
    if (clock_.joinable()) return true;
    {
        std::lock_guard lock(clockMutex_);
        stopping_ = false;
    }
    std::size_t playing = 0;
    {
        PulseConnection::Lock lock(connection_);
        if (!connection_.isReady()) return false;
        playing = syncMonitors();
    }
    try {
        clock_ = std::thread([this, playing] { runCycles(playing > 0); });
    } catch (const std::system_error&) {
        PulseConnection::Lock lock(connection_);
        closeAllMonitors();
        return false;
    }
    return true;
}

void PulseTapCapture::stop()
{
    {
        std::lock_guard lock(clockMutex_);
        stopping_ = true;
    }
    clockWake_.notify_all();
    if (clock_.joinable()) clock_.join();
    PulseConnection::Lock lock(connection_);
    closeAllMonitors();
}

bool PulseTapCapture::isStopping()
{
    std::lock_guard lock(clockMutex_);
    return stopping_;
}

void PulseTapCapture::resync()
{
    bool justLost = false;
    {
        PulseConnection::Lock lock(connection_);
        if (isStopping()) return;
        if (connection_.isReady()) {
            awaySince_.reset();
            syncMonitors();
        } else {
            justLost = noteServerAway();
        }
    }
    if (justLost) onLost_();
}

bool PulseTapCapture::noteServerAway()
{
    // Streams of a lost connection never come back; the monitors are made anew on reconnection.
    closeAllMonitors();
    const auto now = std::chrono::steady_clock::now();
    if (!awaySince_) awaySince_ = now;
    if (lost_ || now - *awaySince_ < kReconnectWindow) return false;
    lost_ = true;
    return true;
}

std::size_t PulseTapCapture::syncMonitors()
{
    const auto snapshot = connection_.snapshot();
    const auto inputs = connection_.sinkInputs();
    if (!snapshot || !inputs) return 0;
    // PipeWire's per-stream monitors drop out for seconds when the server moves their stream to
    // another sink (a change of default output), while its sink monitors go on; and they carry
    // the sink's audio before its volume and mute, as a stream's monitor does. So a recording that
    // leaves nobody out reads the sinks there. PulseAudio's sink monitors follow the sink's
    // volume and mute, so there every stream is read by itself.
    onPipeWire_ = snapshot->onPipeWire();
    const bool mixSinks = source_.excludedProcessIDs.empty() && onPipeWire_;
    std::set<std::uint32_t> wanted;
    std::size_t playing = 0;
    for (const auto& input : *inputs) {
        if (input.processID && source_.excludedProcessIDs.contains(*input.processID)) continue;
        if (!mixSinks) wanted.insert(input.index);
        if (!input.corked) ++playing;
    }
    // A PulseAudio sink renders its streams in blocks as long as its clients allow (seconds, for a
    // player), and a stream's monitor gets them as rendered, so a monitor made after a stream moved
    // onto such a sink hears nothing for that long. A low-latency reader of the sink's monitor
    // makes it render in small steps; every sink has one, so that a stream may move to any of them.
    // PipeWire renders in small steps anyway and keeps a stream's monitor across a move, and there
    // such a reader does harm: a stream's monitor moved onto its sink then stalls for seconds and
    // delivers the audio in one late burst. So there sinks are read only when they are mixed.
    std::set<std::string> paced;
    if (mixSinks || !onPipeWire_)
        for (const PulseSide& sink : snapshot->sinks) paced.insert(sink.monitorSource);
    for (auto monitor = monitors_.begin(); monitor != monitors_.end();) {
        const auto next = std::next(monitor);
        Monitor& current = *monitor->second;
        const pa_stream_state_t state = pa_stream_get_state(current.stream);
        const bool failed = state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
        const bool needed = current.sinkInput ? wanted.erase(*current.sinkInput)
                                              : current.mixed == mixSinks && paced.erase(current.source);
        if (!needed) {
            closeMonitor(monitor);
        } else if (failed && current.wasReady) {
            // PulseAudio ends a stream's monitor when the stream moves to another sink (PipeWire
            // keeps it). The new one goes on from the audio the old one left in the mixer, though
            // not from where that ended: the move drops some of the stream's audio from its monitor.
            mixer_.rejoinStream(current.key);
            if (!connectMonitor(current)) closeMonitor(monitor);
        } else if (failed) {
            // One that never got going may fail again at once: tried again from the clock.
            closeMonitor(monitor);
            retryWanted_ = true;
        }
        monitor = next;
    }
    // The server finds a stream's sink itself.
    for (const std::uint32_t sinkInput : wanted) openMonitor(sinkInput, {}, false);
    for (const std::string& source : paced) openMonitor(std::nullopt, source, mixSinks);
    return playing;
}

bool PulseTapCapture::openMonitor(std::optional<std::uint32_t> sinkInput, const std::string& source, bool mixed)
{
    auto monitor = std::make_unique<Monitor>();
    monitor->owner = this;
    monitor->key = nextKey_++;
    monitor->sinkInput = sinkInput;
    monitor->source = source;
    monitor->mixed = sinkInput || mixed;
    if (sinkInput) mixer_.addStream(monitor->key);
    if (!sinkInput && mixed) mixer_.addStream(monitor->key, true);
    const auto entry = monitors_.emplace(monitor->key, std::move(monitor)).first;
    if (!connectMonitor(*entry->second)) {
        closeMonitor(entry);
        return false;
    }
    return true;
}

bool PulseTapCapture::connectMonitor(Monitor& monitor)
{
    releaseStream(monitor);
    monitor.wasReady = false;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, source_.rate, 1};
    pa_proplist* properties = pa_proplist_new();
    // PipeWire mixes stereo down to mono as (L+R)/sqrt(2), which clips a loud recording;
    // normalised it is (L+R)/2, as on PulseAudio (which ignores the property).
    pa_proplist_sets(properties, "channelmix.normalize", "true");
    pa_stream* stream = pa_stream_new_with_proplist(connection_.context(), kStreamName, &spec, nullptr, properties);
    pa_proplist_free(properties);
    if (!stream) return false;
    monitor.stream = stream;
    if (monitor.sinkInput) pa_stream_set_monitor_stream(stream, *monitor.sinkInput);
    pa_stream_set_read_callback(stream, readable, &monitor);
    pa_stream_set_state_callback(stream, stateChanged, &monitor);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(
        (onPipeWire_ ? kPipeWireFragmentMilliseconds : kFragmentMilliseconds) * PA_USEC_PER_MSEC, &spec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    const char* device = monitor.source.empty() ? nullptr : monitor.source.c_str();
    return pa_stream_connect_record(stream, device, &attributes, flags) >= 0;
}

void PulseTapCapture::releaseStream(Monitor& monitor)
{
    pa_stream* stream = std::exchange(monitor.stream, nullptr);
    if (!stream) return;
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) == PA_STREAM_READY || pa_stream_get_state(stream) == PA_STREAM_CREATING) {
        pa_stream_disconnect(stream);
    }
    pa_stream_unref(stream);
}

void PulseTapCapture::closeMonitor(std::map<std::uint64_t, std::unique_ptr<Monitor>>::iterator monitor)
{
    releaseStream(*monitor->second);
    mixer_.removeStream(monitor->first);
    monitors_.erase(monitor);
}

void PulseTapCapture::closeAllMonitors()
{
    while (!monitors_.empty()) closeMonitor(monitors_.begin());
}

void PulseTapCapture::readable(pa_stream* stream, std::size_t, void* userdata)
{
    auto* monitor = static_cast<Monitor*>(userdata);
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        const std::size_t frames = bytes / sizeof(float);
        // A hole in the stream is silence of its length. The mixer drops what a pacing reader gets.
        if (data) {
            monitor->owner->mixer_.push(monitor->key, static_cast<const float*>(data), frames);
        } else {
            monitor->owner->mixer_.pushSilence(monitor->key, frames);
        }
        pa_stream_drop(stream);
    }
}

void PulseTapCapture::stateChanged(pa_stream* stream, void* userdata)
{
    auto* monitor = static_cast<Monitor*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) monitor->wasReady = true;
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) monitor->owner->onStreamFailed_();
}

void PulseTapCapture::runCycles(bool awaitFirstAudio)
{
    using Clock = std::chrono::steady_clock;
    if (awaitFirstAudio) {
        const auto deadline = Clock::now() + kFirstAudioWait;
        std::unique_lock lock(clockMutex_);
        while (!mixer_.hasAudio() && Clock::now() < deadline) {
            if (clockWake_.wait_for(lock, kFirstAudioPoll, [this] { return stopping_; })) return;
        }
    }
    const auto started = Clock::now();
    std::uint64_t delivered = 0;
    std::vector<float> samples;
    for (std::uint64_t cycle = 1;; ++cycle) {
        bool stopped = false;
        {
            std::unique_lock lock(clockMutex_);
            stopped = clockWake_.wait_until(lock, started + cycle * kCyclePeriod, [this] { return stopping_; });
        }
        if (stopped) {
            // The reserve the mixer kept against the server's jitter holds the last audio played.
            samples = mixer_.drain();
            if (!samples.empty()) deliver(samples, delivered, Clock::now());
            return;
        }
        if (cycle % kCyclesPerRetry == 0 && retryWanted_.exchange(false)) onStreamFailed_();
        const auto now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - started).count();
        const auto due = static_cast<std::uint64_t>(elapsed * source_.rate);
        if (due <= delivered) continue;
        const auto frames = static_cast<std::size_t>(due - delivered);
        samples.resize(frames);
        mixer_.pull(samples.data(), frames);
        deliver(samples, delivered, now);
        delivered = due;
    }
}

void PulseTapCapture::deliver(std::vector<float>& samples, std::uint64_t sampleTime,
                              std::chrono::steady_clock::time_point now)
{
    AudioBufferList input;
    input.mBuffers.push_back({1, static_cast<std::uint32_t>(samples.size() * sizeof(float)), samples.data()});
    AudioBufferList output;
    const AudioTimeStamp time{
        static_cast<double>(sampleTime),
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count())};
    queue_.sync([&] { block_(time, input, time, output, time); });
}

}  // namespace ostrel::platform::pulse
