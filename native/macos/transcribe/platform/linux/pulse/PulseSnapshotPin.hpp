#pragma once

// While a listener runs, every read it makes on its thread is answered from the picture of the
// server whose change it reports. The reads of one notification then agree with each other (a
// device list never changes between its size and its data, a device never half vanishes) and
// with the notification; and a listener that falls behind a burst of changes still sees every
// state the server went through, one notification each, instead of only the last.

#include <memory>

#include "platform/linux/pulse/PulseSnapshot.hpp"

namespace ostrel::platform::pulse {

class PulseSnapshotPin {
public:
    // owner tells apart the sessions of one process: a pin answers only its own session's reads.
    PulseSnapshotPin(const void* owner, std::shared_ptr<const PulseSnapshot> snapshot);
    ~PulseSnapshotPin();
    PulseSnapshotPin(const PulseSnapshotPin&) = delete;
    PulseSnapshotPin& operator=(const PulseSnapshotPin&) = delete;

    // The picture pinned on this thread for owner, or null outside a notification.
    static std::shared_ptr<const PulseSnapshot> pinned(const void* owner);

private:
    const void* previousOwner_;
    std::shared_ptr<const PulseSnapshot> previous_;
};

}  // namespace ostrel::platform::pulse
