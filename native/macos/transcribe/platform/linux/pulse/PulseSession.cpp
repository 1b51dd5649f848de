#include "platform/linux/pulse/PulseSession.hpp"

#include <chrono>
#include <system_error>

namespace ostrel::platform::pulse {

namespace {

// How often a lost server is tried again (sound servers restart within a second or two).
constexpr auto kReconnectPeriod = std::chrono::milliseconds(250);
// How soon the defaults are looked at once more after the server announced a change of them:
// PipeWire's server may announce a new default before its session manager has made it the one
// in effect, and announce nothing when it then is.
constexpr auto kDefaultsSettle = std::chrono::milliseconds(200);

}  // namespace

PulseSession::PulseSession() = default;

PulseSession::~PulseSession()
{
    {
        std::lock_guard lock(eventMutex_);
        closing_ = true;
    }
    eventWake_.notify_all();
    if (eventThread_.joinable()) eventThread_.join();
    // The main loop calls wake() until the connection is gone, so it goes before what wake() uses.
    connection_.reset();
}

PulseConnection& PulseSession::connection()
{
    std::call_once(connectOnce_, [this] {
        connection_ = std::make_unique<PulseConnection>([this] { wake(); });
        PulseConnection::Lock lock(*connection_);
        if (!connection_->isReady()) return;
        // The picture the first events are compared with.
        lastSeen_ = connection_->snapshot();
        try {
            eventThread_ = std::thread([this] { runEvents(); });
        } catch (const std::system_error&) {
            // Without its event thread the session could follow nothing: isConnected() says so.
        }
    });
    return *connection_;
}

bool PulseSession::isConnected()
{
    PulseConnection& server = connection();
    PulseConnection::Lock lock(server);
    return eventThread_.joinable() && server.isReady();
}

std::shared_ptr<const PulseSnapshot> PulseSession::snapshot()
{
    PulseConnection& server = connection();
    PulseConnection::Lock lock(server);
    return server.snapshot();
}

void PulseSession::followEvents(std::function<void()> follower)
{
    std::lock_guard lock(followerMutex_);
    follower_ = std::move(follower);
}

// Runs on the main-loop thread too: only note that something happened.
void PulseSession::wake()
{
    {
        std::lock_guard lock(eventMutex_);
        eventsPending_ = true;
    }
    eventWake_.notify_one();
}

// The property changes of a burst of events are found by comparing the server's picture before
// and after it. While the server is away every round tries to reach it again; the followers run
// on each round, so they can tell how long it has been away. A round after a server event asks
// the server for its defaults once more a moment later, even with no event in between.
void PulseSession::runEvents()
{
    bool lost = false;
    // When to look at the defaults again; never while none was announced.
    constexpr auto never = std::chrono::steady_clock::time_point::max();
    auto lookAgainAt = never;
    for (;;) {
        {
            std::unique_lock lock(eventMutex_);
            const auto due = [this] { return eventsPending_ || closing_; };
            // A failed attempt is an event of its own, so a lost server waits out the period.
            if (lost) {
                eventWake_.wait_for(lock, kReconnectPeriod, [this] { return closing_; });
            } else if (lookAgainAt != never) {
                eventWake_.wait_until(lock, lookAgainAt, due);
            } else {
                eventWake_.wait(lock, due);
            }
            if (closing_) return;
            eventsPending_ = false;
        }
        {
            PulseConnection::Lock lock(*connection_);
            lost = !connection_->reconnect();
            const auto now = std::chrono::steady_clock::now();
            if (now >= lookAgainAt) {
                connection_->expireConfirmation();
                lookAgainAt = never;
            }
            if (connection_->takeServerEvent()) lookAgainAt = now + kDefaultsSettle;
        }
        const auto current = snapshot();
        if (current) {
            if (lastSeen_) listeners_.notify(changesBetween(*lastSeen_, *current));
            lastSeen_ = current;
        }
        std::lock_guard lock(followerMutex_);
        if (follower_) follower_();
    }
}

}  // namespace ostrel::platform::pulse
