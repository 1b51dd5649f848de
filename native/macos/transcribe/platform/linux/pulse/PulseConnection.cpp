#include "platform/linux/pulse/PulseConnection.hpp"

#include "platform/linux/pulse/PulseClientSettings.hpp"

#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>
#include <pulse/subscribe.h>
#include <pulse/timeval.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>

namespace ostrel::platform::pulse {

// One side as the server has it now, for checking that a write took effect.
struct SideReading {
    PulseConnection* connection;
    bool found = false;
    bool failed = false;
    pa_cvolume volume{};
    bool mute = false;
};

namespace {

constexpr const char* kClientName = "ostrel-transcribe";
// A server that accepts the socket but never answers must not hold a run forever.
constexpr pa_usec_t kConnectTimeout = 5 * PA_USEC_PER_SEC;
// How long an acknowledged volume or mute change may take to show; PulseAudio shows it at once.
constexpr auto kApplyWait = std::chrono::seconds(1);
// How long a picture the server confirmed is taken as current without asking it again, while no
// event says otherwise: the reads of one job step (a whole device list) then cost no round trip
// each, and none sees a picture older than this.
constexpr auto kConfirmedFor = std::chrono::milliseconds(20);

// Lives on the stack of the waiting call. ok starts at 0, so an operation that ends without its
// callback having run counts as failed.
struct Acknowledgement {
    PulseConnection* connection;
    int ok = 0;
};

void acknowledged(pa_context*, int success, void* userdata)
{
    auto* acknowledgement = static_cast<Acknowledgement*>(userdata);
    acknowledgement->ok = success;
    acknowledgement->connection->signal();
}

// One request collects the answers of four queries; an error in any of them sets failed and spoils
// the whole picture.
struct SnapshotRequest {
    PulseConnection* connection;
    PulseSnapshot snapshot;
    bool failed = false;
};

// Pulse leaves out strings it does not have, and building a std::string from a null pointer is
// undefined.
std::string text(const char* value) { return value ? value : ""; }

// Copies everything, because libpulse's info structs and their strings last only as long as the
// callback.
PulseSide sideFrom(std::uint32_t index, const char* name, const char* description, const pa_cvolume& volume,
                   const pa_channel_map& channelMap, int mute, std::uint32_t card, std::uint32_t rate)
{
    PulseSide side;
    side.index = index;
    side.name = text(name);
    side.description = text(description);
    side.volume = volume;
    side.channelMap = channelMap;
    side.mute = mute != 0;
    side.card = card;
    side.rate = rate;
    return side;
}

// Called once for its query, unlike the list callbacks below; a null info is how the failure
// shows.
void serverInfoArrived(pa_context*, const pa_server_info* info, void* userdata)
{
    auto* request = static_cast<SnapshotRequest*>(userdata);
    if (info) {
        request->snapshot.serverName = text(info->server_name);
        request->snapshot.defaultSinkName = text(info->default_sink_name);
        request->snapshot.defaultSourceName = text(info->default_source_name);
    } else {
        request->failed = true;
    }
    request->connection->signal();
}

// List callbacks run once for each entry with eol 0, then once more without an entry: eol is
// positive at the end of the list and negative on an error.
void sinkArrived(pa_context*, const pa_sink_info* info, int eol, void* userdata)
{
    auto* request = static_cast<SnapshotRequest*>(userdata);
    if (eol < 0) request->failed = true;
    if (eol == 0 && info) {
        PulseSide side = sideFrom(info->index, info->name, info->description, info->volume, info->channel_map,
                                  info->mute, info->card, info->sample_spec.rate);
        // The name is kept with the sink because sourceArrived drops monitors from the sources.
        side.monitorSource = text(info->monitor_source_name);
        request->snapshot.sinks.push_back(std::move(side));
    }
    // Signals for each entry as well. That wakes the waiter early, but it goes back to sleep while
    // the operation is still running.
    request->connection->signal();
}

void sourceArrived(pa_context*, const pa_source_info* info, int eol, void* userdata)
{
    auto* request = static_cast<SnapshotRequest*>(userdata);
    if (eol < 0) request->failed = true;
    // A monitor is the sink's own output, not a device of its own.
    if (eol == 0 && info && info->monitor_of_sink == PA_INVALID_INDEX) {
        request->snapshot.sources.push_back(sideFrom(info->index, info->name, info->description, info->volume,
                                                     info->channel_map, info->mute, info->card,
                                                     info->sample_spec.rate));
    }
    request->connection->signal();
}

void cardArrived(pa_context*, const pa_card_info* info, int eol, void* userdata)
{
    auto* request = static_cast<SnapshotRequest*>(userdata);
    if (eol < 0) request->failed = true;
    if (eol == 0 && info) {
        request->snapshot.cards.push_back(
            {info->index, text(info->name), text(pa_proplist_gets(info->proplist, PA_PROP_DEVICE_DESCRIPTION))});
    }
    request->connection->signal();
}

template <typename Info>
void sideRead(pa_context*, const Info* info, int eol, void* userdata)
{
    auto* reading = static_cast<SideReading*>(userdata);
    if (eol < 0) reading->failed = true;
    if (eol == 0 && info) {
        reading->found = true;
        reading->volume = info->volume;
        reading->mute = info->mute != 0;
    }
    reading->connection->signal();
}

// PipeWire keeps volumes as floats and hands back the nearest Pulse step; a thousandth is also all
// the protocol prints.
bool sameVolume(const pa_cvolume& written, const pa_cvolume& read)
{
    if (written.channels != read.channels) return false;
    for (unsigned channel = 0; channel < written.channels; ++channel) {
        const auto difference = written.values[channel] > read.values[channel]
                                    ? written.values[channel] - read.values[channel]
                                    : read.values[channel] - written.values[channel];
        if (difference > PA_VOLUME_NORM / 1000) return false;
    }
    return true;
}

// The property is text and must be a number from end to end: "1234" gives 1234, while an empty
// string, "12a" or a value beyond 32 bits gives nothing.
std::optional<std::int32_t> processIDOf(const pa_proplist* properties)
{
    const char* pid = pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID);
    if (!pid) return std::nullopt;
    std::int32_t value = 0;
    const char* end = pid + std::strlen(pid);
    const auto [last, error] = std::from_chars(pid, end, value);
    if (error != std::errc() || last != end) return std::nullopt;
    return value;
}

// Gathers two lists that are joined later: clients leads from a sink input's index to its client's
// index, and clientProcessIDs from there to the process id.
struct SinkInputRequest {
    PulseConnection* connection;
    std::vector<PulseSinkInput> inputs;
    std::map<std::uint32_t, std::uint32_t> clients;
    std::map<std::uint32_t, std::int32_t> clientProcessIDs;
    bool failed = false;
};

void sinkInputArrived(pa_context*, const pa_sink_input_info* info, int eol, void* userdata)
{
    auto* request = static_cast<SinkInputRequest*>(userdata);
    if (eol < 0) request->failed = true;
    if (eol == 0 && info) {
        request->inputs.push_back({info->index, info->sink, processIDOf(info->proplist), info->corked != 0});
        request->clients[info->index] = info->client;
    }
    request->connection->signal();
}

void clientArrived(pa_context*, const pa_client_info* info, int eol, void* userdata)
{
    auto* request = static_cast<SinkInputRequest*>(userdata);
    if (eol < 0) request->failed = true;
    if (eol == 0 && info) {
        // A client that does not state a process id gets no entry, so the join finds nothing for
        // it.
        if (const auto processID = processIDOf(info->proplist)) request->clientProcessIDs[info->index] = *processID;
    }
    request->connection->signal();
}

}  // namespace

PulseConnection::Lock::Lock(PulseConnection& connection) : connection_(connection) { connection_.mutex_.lock(); }

PulseConnection::Lock::~Lock() { connection_.mutex_.unlock(); }

// Blocks until the connection is ready, has failed or has timed out. Failure does not throw: the
// object stays usable, isReady() is false, and reconnect() can try again if the thread was
// started.
PulseConnection::PulseConnection(std::function<void()> onEvent) : onEvent_(std::move(onEvent))
{
    mainloop_ = pa_mainloop_new();
    if (!mainloop_ || !makeContext()) return;
    // Set before the thread starts, because with the default poll the loop would sleep while
    // holding the mutex and lock all callers out.
    pa_mainloop_set_poll_func(mainloop_, pollUnlocked, this);
    // Taken before the thread exists, so the loop cannot run until connect() waits and gives the
    // mutex up.
    Lock lock(*this);
    try {
        thread_ = std::thread([this] { runMainloop(); });
    } catch (const std::system_error&) {
        return;
    }
    started_ = true;
    connect();
}

// The loop runs with the lock held, so its callbacks are serialised with every Lock; it lets go
// only while it waits for the server.
void PulseConnection::runMainloop()
{
    // Signals are for the job's own handlers, as with libpulse's threaded loop.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::lock_guard lock(mutex_);
    pa_mainloop_run(mainloop_, nullptr);
    // Quit by us, or a failed poll: either way nothing waited for can come any more.
    stopped_ = true;
    signalled_.notify_all();
}

// Stands in for poll() inside the loop. The mutex must be held again on return, since the loop
// goes on to run callbacks that touch shared state.
int PulseConnection::pollUnlocked(struct pollfd* descriptors, unsigned long count, int timeout, void* userdata)
{
    auto* connection = static_cast<PulseConnection*>(userdata);
    connection->mutex_.unlock();
    const int ready = poll(descriptors, count, timeout);
    connection->mutex_.lock();
    return ready;
}

bool PulseConnection::makeContext()
{
    fitConnectionsUnderAddressSpaceCap();
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, kClientName);
    context_ = pa_context_new_with_proplist(pa_mainloop_get_api(mainloop_), kClientName, properties);
    pa_proplist_free(properties);
    if (!context_) return false;
    pa_context_set_state_callback(context_, contextStateChanged, this);
    return true;
}

// Call with the Lock held. A context that has failed cannot be connected again, so a new one takes
// its place; nothing happens if the current one is ready.
bool PulseConnection::reconnect()
{
    if (isReady()) return true;
    if (!started_) return false;
    if (context_) {
        // The callbacks go first, so that dropping the old context does not reach onEvent_ as
        // another loss.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    // Whatever was cached describes the server that went away.
    ++generation_;
    cached_.reset();
    // If the loop has stopped, connect() returns false without waiting.
    return makeContext() && connect();
}

PulseConnection::~PulseConnection()
{
    if (started_) {
        {
            Lock lock(*this);
            // Cleared before disconnecting, so onEvent_ is not called into an owner that is being
            // torn down.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            // Wakes the loop from its poll; it can finish only once the lock is released at the
            // end of this block.
            pa_mainloop_quit(mainloop_, 0);
        }
        // Joining with the lock held would deadlock.
        thread_.join();
    }
    // The context uses the main loop's API, so it has to go before the loop is freed.
    if (context_) pa_context_unref(context_);
    if (mainloop_) pa_mainloop_free(mainloop_);
}

// Call with the Lock held. True means that the context is ready and that the server has accepted
// the subscription to change events.
bool PulseConnection::connect()
{
    // Starting a server of our own would outlive the run and could print to the terminal.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    // An earlier attempt may have left this set, which would end the wait below at once.
    connectTimedOut_ = false;
    // The wait itself has no limit, and a silent server causes no state change, so this timer is
    // what wakes it after five seconds.
    pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + kConnectTimeout, connectTimedOut, this);
    pa_context_state_t state = pa_context_get_state(context_);
    while (state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state) && !connectTimedOut_ && !stopped_) {
        signalled_.wait(mutex_);
        state = pa_context_get_state(context_);
    }
    // Freed whatever the outcome; left in place after success it would still fire later.
    if (timer) pa_mainloop_get_api(mainloop_)->time_free(timer);
    if (state != PA_CONTEXT_READY) {
        pa_context_disconnect(context_);
        return false;
    }
    // Installed before subscribing, so that the first events find their callback.
    pa_context_set_subscribe_callback(context_, subscriptionEvent, this);
    // Sink inputs are not part of a snapshot, yet their events are followed too, so a stream that
    // starts or stops also makes the cached picture stale.
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_CARD | PA_SUBSCRIPTION_MASK_SERVER |
                                                          PA_SUBSCRIPTION_MASK_SINK_INPUT);
    Acknowledgement acknowledgement{this};
    return succeeded(pa_context_subscribe(context_, mask, acknowledged, &acknowledgement), acknowledgement.ok);
}

void PulseConnection::contextStateChanged(pa_context* context, void* userdata)
{
    auto* connection = static_cast<PulseConnection*>(userdata);
    // Wakes connect() and wait(), which read the new state themselves. onEvent_ runs with the
    // mutex held, so it must not block on an answer from this connection.
    connection->signal();
    // Losing the server is an event too: whoever follows them learns it without polling.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) connection->onEvent_();
}

void PulseConnection::subscriptionEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t index,
                                        void* userdata)
{
    auto* connection = static_cast<PulseConnection*>(userdata);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool change = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_CHANGE;
    // A playback stream is no device: only whoever follows the streams wants to hear of it.
    if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
        ++connection->generation_;
        if (change && facility == PA_SUBSCRIPTION_EVENT_SINK) {
            connection->changedSinks_.insert(index);
        } else if (change && facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
            connection->changedSources_.insert(index);
        } else {
            connection->wholePicture_ = true;
        }
    }
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) connection->serverEvent_ = true;
    connection->signal();
    connection->onEvent_();
}

void PulseConnection::connectTimedOut(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata)
{
    auto* connection = static_cast<PulseConnection*>(userdata);
    connection->connectTimedOut_ = true;
    connection->signal();
}

bool PulseConnection::isReady() const
{
    // The null check comes first, as there is no context to ask when creating one has failed.
    return context_ && started_ && !stopped_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

// Wakes all waiters, since several callers can be waiting for different operations on the one
// condition.
void PulseConnection::signal() { signalled_.notify_all(); }

// Needs the Lock held, and takes over the operation's reference. A null operation, meaning the
// request could not be started, counts as failed.
bool PulseConnection::wait(pa_operation* operation)
{
    if (!operation) return false;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        if (!isReady()) {
            // Cancelling keeps the callback from running later and writing into a request whose
            // stack frame is gone.
            pa_operation_cancel(operation);
            pa_operation_unref(operation);
            return false;
        }
        signalled_.wait(mutex_);
    }
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return done;
}

// ok is a reference because it is filled in while wait() sleeps; passed by value it would still be
// the 0 from before.
bool PulseConnection::succeeded(pa_operation* operation, const int& ok) { return wait(operation) && ok != 0; }

std::shared_ptr<const PulseSnapshot> PulseConnection::snapshot()
{
    if (!isReady()) return nullptr;
    SnapshotRequest request{this, {}};
    const auto asked = std::chrono::steady_clock::now();
    if (cached_ && cachedGeneration_ == generation_) {
        if (asked - confirmed_ < kConfirmedFor) return cached_;
        // The server sends the events of every change it made before it answers this, so once
        // the answer is in, an unchanged count means the cached picture is still the server's;
        // except for the defaults, which PipeWire's server may change without an event of its
        // own after the one it sent (the session manager settles them a little later).
        if (!wait(pa_context_get_server_info(context_, serverInfoArrived, &request))) return nullptr;
        const bool sameDefaults = request.snapshot.defaultSinkName == cached_->defaultSinkName &&
                                  request.snapshot.defaultSourceName == cached_->defaultSourceName;
        if (cachedGeneration_ == generation_ && sameDefaults) {
            confirmed_ = asked;
            return cached_;
        }
        if (!sameDefaults) {
            // Whoever follows the events learns of it as of any change.
            ++generation_;
            wholePicture_ = true;
            onEvent_();
        }
        request.snapshot = {};
    }
    if (cached_ && !wholePicture_) {
        if (auto picture = patched()) return picture;
    }
    const std::uint64_t generation = generation_;
    // All four requests are in flight at once; the server answers them in order.
    pa_operation* server = pa_context_get_server_info(context_, serverInfoArrived, &request);
    pa_operation* sinks = pa_context_get_sink_info_list(context_, sinkArrived, &request);
    pa_operation* sources = pa_context_get_source_info_list(context_, sourceArrived, &request);
    pa_operation* cards = pa_context_get_card_info_list(context_, cardArrived, &request);
    bool ok = wait(server);
    ok = wait(sinks) && ok;
    ok = wait(sources) && ok;
    ok = wait(cards) && ok;
    if (!ok || request.failed) return nullptr;
    request.snapshot.buildDevices();
    cached_ = std::make_shared<const PulseSnapshot>(std::move(request.snapshot));
    cachedGeneration_ = generation;
    confirmed_ = asked;
    if (generation == generation_) {
        wholePicture_ = false;
        changedSinks_.clear();
        changedSources_.clear();
    }
    return cached_;
}

// A volume or mute change, the most frequent event by far, costs one side's reply instead of
// every device's.
std::shared_ptr<const PulseSnapshot> PulseConnection::patched()
{
    const auto asked = std::chrono::steady_clock::now();
    const std::uint64_t generation = generation_;
    const std::set<std::uint32_t> sinks = std::move(changedSinks_);
    const std::set<std::uint32_t> sources = std::move(changedSources_);
    changedSinks_.clear();
    changedSources_.clear();
    SnapshotRequest request{this, {}};
    std::vector<pa_operation*> operations;
    for (std::uint32_t index : sinks) {
        operations.push_back(pa_context_get_sink_info_by_index(context_, index, sinkArrived, &request));
    }
    for (std::uint32_t index : sources) {
        operations.push_back(pa_context_get_source_info_by_index(context_, index, sourceArrived, &request));
    }
    bool ok = true;
    for (pa_operation* operation : operations) ok = wait(operation) && ok;
    // A side gone meanwhile (its reply failed) changes the devices: the whole picture tells.
    if (!ok || request.failed) {
        wholePicture_ = true;
        return nullptr;
    }
    PulseSnapshot picture = *cached_;
    const auto replace = [&](std::vector<PulseSide>& into, const std::vector<PulseSide>& fresh) {
        for (const PulseSide& side : fresh) {
            const auto found = std::find_if(into.begin(), into.end(),
                                            [&](const PulseSide& old) { return old.index == side.index; });
            if (found == into.end()) return false;
            *found = side;
        }
        return true;
    };
    if (!replace(picture.sinks, request.snapshot.sinks) || !replace(picture.sources, request.snapshot.sources)) {
        wholePicture_ = true;
        return nullptr;
    }
    picture.buildDevices();
    cached_ = std::make_shared<const PulseSnapshot>(std::move(picture));
    cachedGeneration_ = generation;
    confirmed_ = asked;
    return cached_;
}

void PulseConnection::expireConfirmation() { confirmed_ = {}; }

bool PulseConnection::takeServerEvent() { return std::exchange(serverEvent_, false); }

// Not cached, so each call asks the server. Call with the Lock held.
std::optional<std::vector<PulseSinkInput>> PulseConnection::sinkInputs()
{
    if (!isReady()) return std::nullopt;
    SinkInputRequest request{this, {}, {}, {}};
    pa_operation* inputs = pa_context_get_sink_input_info_list(context_, sinkInputArrived, &request);
    pa_operation* clients = pa_context_get_client_info_list(context_, clientArrived, &request);
    const bool listed = wait(inputs);
    // Both operations have been waited for by the time this returns, as both write into the
    // request.
    if (!wait(clients) || !listed || request.failed) return std::nullopt;
    for (PulseSinkInput& input : request.inputs) {
        const auto client = request.clientProcessIDs.find(request.clients[input.index]);
        // The stream's own process id wins; its client's fills in when there is none. An input of
        // client 9 without an id gets 1234 if client 9 states 1234.
        if (!input.processID && client != request.clientProcessIDs.end()) input.processID = client->second;
    }
    return std::move(request.inputs);
}

bool PulseConnection::setVolume(const PulseSide& side, bool isSink, const pa_cvolume& volume)
{
    if (!isReady()) return false;
    Acknowledgement acknowledgement{this};
    pa_operation* operation =
        isSink ? pa_context_set_sink_volume_by_index(context_, side.index, &volume, acknowledged, &acknowledgement)
               : pa_context_set_source_volume_by_index(context_, side.index, &volume, acknowledged, &acknowledgement);
    if (!succeeded(operation, acknowledgement.ok)) return false;
    const bool made = takesEffect(side, isSink, [&](const SideReading& now) { return sameVolume(volume, now.volume); });
    markChanged(side, isSink);
    return made;
}

bool PulseConnection::setMute(const PulseSide& side, bool isSink, bool mute)
{
    if (!isReady()) return false;
    Acknowledgement acknowledgement{this};
    pa_operation* operation =
        isSink ? pa_context_set_sink_mute_by_index(context_, side.index, mute, acknowledged, &acknowledgement)
               : pa_context_set_source_mute_by_index(context_, side.index, mute, acknowledged, &acknowledgement);
    if (!succeeded(operation, acknowledgement.ok)) return false;
    const bool made = takesEffect(side, isSink, [&](const SideReading& now) { return now.mute == mute; });
    markChanged(side, isSink);
    return made;
}

// After the side was read back: a picture the event thread took while this waited may be older
// than the write.
void PulseConnection::markChanged(const PulseSide& side, bool isSink)
{
    ++generation_;
    (isSink ? changedSinks_ : changedSources_).insert(side.index);
}

bool PulseConnection::takesEffect(const PulseSide& side, bool isSink, const std::function<bool(const SideReading&)>& applied)
{
    const auto deadline = std::chrono::steady_clock::now() + kApplyWait;
    for (;;) {
        const std::uint64_t seen = generation_;
        SideReading reading{this};
        pa_operation* operation =
            isSink ? pa_context_get_sink_info_by_index(context_, side.index, sideRead<pa_sink_info>, &reading)
                   : pa_context_get_source_info_by_index(context_, side.index, sideRead<pa_source_info>, &reading);
        if (!wait(operation) || reading.failed || !reading.found) return false;
        if (applied(reading)) return true;
        // A server that applies later says so with a change event.
        const bool changed = signalled_.wait_until(mutex_, deadline, [&] { return generation_ != seen || !isReady(); });
        if (!changed || !isReady()) return false;
    }
}

}  // namespace ostrel::platform::pulse
