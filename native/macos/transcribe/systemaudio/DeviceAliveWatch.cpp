/*
 * Registers a listener on a device's alive property and turns the first report of death into a
 * flag and a single onLost call.
 */
#include "systemaudio/DeviceAliveWatch.hpp"

#include <cstdint>

namespace ostrel {

using namespace platform;

namespace {

constexpr AudioObjectPropertyAddress kAlive{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
                                            kAudioObjectPropertyElementMain};

}  // namespace

DeviceAliveWatch::DeviceAliveWatch(AudioHardware& hardware, AudioObjectID device, SerialQueue& queue,
                                   std::function<void()> onLost)
    : hardware_(hardware), device_(device), queue_(queue)
{
    // Captures the flag's shared_ptr and not this, so a late call does not depend on the watch;
    // hardware is held by reference and must outlive the listener.
    auto listener = std::make_shared<const std::function<void()>>(
        [&hardware, device, lost = lost_, onLost = std::move(onLost)] {
            std::uint32_t alive = 1;
            std::uint32_t size = sizeof alive;
            if (hardware.getPropertyData(device, kAlive, 0, nullptr, size, &alive) != noErr || alive != 0) return;
            if (!lost->exchange(true)) onLost();
        });
    // Kept only when registration succeeded, so stop() removes exactly the listener that was
    // added.
    if (hardware_.addPropertyListenerBlock(device_, kAlive, queue_, listener) == noErr) listener_ = std::move(listener);
}

void DeviceAliveWatch::stop()
{
    if (listener_) hardware_.removePropertyListenerBlock(device_, kAlive, queue_, listener_);
    listener_.reset();
}

}  // namespace ostrel
