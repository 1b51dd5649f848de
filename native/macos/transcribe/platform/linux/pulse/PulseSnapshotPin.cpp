/*
 * Each thread holds one current owner and snapshot; a pin swaps in its own pair and puts the
 * displaced one back when destroyed, so nested pins must end in reverse order on the thread that
 * made them.
 */
#include "platform/linux/pulse/PulseSnapshotPin.hpp"

#include <utility>

namespace ostrel::platform::pulse {

namespace {

thread_local const void* pinnedOwner = nullptr;
thread_local std::shared_ptr<const PulseSnapshot> pinnedSnapshot;

}  // namespace

PulseSnapshotPin::PulseSnapshotPin(const void* owner, std::shared_ptr<const PulseSnapshot> snapshot)
    : previousOwner_(std::exchange(pinnedOwner, owner)), previous_(std::exchange(pinnedSnapshot, std::move(snapshot)))
{
}

PulseSnapshotPin::~PulseSnapshotPin()
{
    pinnedOwner = previousOwner_;
    pinnedSnapshot = std::move(previous_);
}

std::shared_ptr<const PulseSnapshot> PulseSnapshotPin::pinned(const void* owner)
{
    return owner == pinnedOwner ? pinnedSnapshot : nullptr;
}

}  // namespace ostrel::platform::pulse
