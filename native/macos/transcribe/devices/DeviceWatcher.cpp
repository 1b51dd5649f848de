#include "devices/DeviceWatcher.hpp"

#include <unistd.h>

#include "devices/AudioDevices.hpp"
#include "devices/DeviceFlowProperties.hpp"
#include "devices/DeviceProperties.hpp"
#include "output/JsonLine.hpp"
#include "runtime/Latch.hpp"
#include "runtime/StopTriggers.hpp"

namespace ostrel {

using namespace platform;

std::shared_ptr<DeviceWatcher> DeviceWatcher::make(AudioHardware& hardware, SerialQueue& queue)
{
    std::shared_ptr<DeviceWatcher> watcher(new DeviceWatcher(hardware, queue));
    watcher->self_ = watcher;
    return watcher;
}

void DeviceWatcher::start()
{
    listen(AudioDevices::system, AudioDevices::address(kAudioHardwarePropertyDevices),
           [](DeviceWatcher& watcher) { watcher.devicesChanged(); });
    for (DeviceFlow flow : allDeviceFlows) {
        listen(AudioDevices::system, AudioDevices::address(defaultSelector(flow)),
               [flow](DeviceWatcher& watcher) { watcher.defaultChanged(flow); });
    }
    listen(AudioDevices::system, AudioDevices::address(kAudioHardwarePropertyDefaultSystemOutputDevice),
           [](DeviceWatcher& watcher) { watcher.refreshAll(); });
    // The starting state is the caller's to list; even a device that cannot be read is part of it.
    for (AudioObjectID device : AudioDevices::allDeviceIDs(hardware_)) follow(device);
}

void DeviceWatcher::stop()
{
    for (const auto& [object, registered] : listeners_) {
        for (const auto& [address, listener] : registered) {
            hardware_.removePropertyListenerBlock(object, address, queue_, listener);
        }
    }
    listeners_.clear();
}

void DeviceWatcher::listen(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::function<void(DeviceWatcher&)> handler)
{
    auto listener = std::make_shared<const std::function<void()>>(
        [self = self_, handler = std::move(handler)] {
            if (auto watcher = self.lock()) handler(*watcher);
        });
    if (hardware_.addPropertyListenerBlock(object, address, queue_, listener) == noErr) {
        listeners_[object].emplace_back(address, std::move(listener));
    }
}

void DeviceWatcher::follow(AudioObjectID device)
{
    known_.insert(device);
    // Recorded before its listeners exist, so that a change the moment they do is reported.
    for (DeviceEntry& side : AudioDevices::entries(hardware_, device)) {
        lastPrinted_.insert_or_assign(Side{device, side.flow}, std::move(side));
    }
    for (DeviceFlow flow : AudioDevices::flows(hardware_, device)) {
        // The wildcard element: a change of the main element or of any channel refreshes the side.
        for (std::uint32_t selector : {kAudioDevicePropertyVolumeScalar, kAudioDevicePropertyMute}) {
            listen(device, AudioDevices::address(selector, scope(flow), kAudioObjectPropertyElementWildcard),
                   [device, flow](DeviceWatcher& watcher) { watcher.refresh(device, flow); });
        }
    }
}

void DeviceWatcher::devicesChanged()
{
    const std::vector<AudioObjectID> listed = AudioDevices::allDeviceIDs(hardware_);
    const std::set<AudioObjectID> current(listed.begin(), listed.end());
    std::vector<AudioObjectID> removed;
    for (AudioObjectID device : known_) {
        if (!current.contains(device)) removed.push_back(device);
    }
    for (AudioObjectID device : removed) {
        // The device is gone, and its listeners with it.
        listeners_.erase(device);
        known_.erase(device);
        // Empty for a device that was never read.
        std::string lastUID;
        for (DeviceFlow flow : allDeviceFlows) {
            auto found = lastPrinted_.find(Side{device, flow});
            if (found == lastPrinted_.end()) continue;
            lastUID = found->second.uid;
            lastPrinted_.erase(found);
        }
        writeLine({{"kind", "removed"}, {"id", std::to_string(device)}, {"uid", lastUID}});
    }
    for (AudioObjectID device : current) {
        if (known_.contains(device)) continue;
        // Reported at once, with an empty uid when it cannot be read yet; its entries follow as
        // changes once they can be.
        follow(device);
        writeLine({{"kind", "added"}, {"id", std::to_string(device)}, {"uid", uid(device)}});
    }
    refreshAll();
}

void DeviceWatcher::defaultChanged(DeviceFlow flow)
{
    AudioObjectID device = kAudioObjectUnknown;
    std::uint32_t size = sizeof device;
    if (hardware_.getPropertyData(AudioDevices::system, AudioDevices::address(defaultSelector(flow)), 0, nullptr, size,
                                  &device) == noErr &&
        device != kAudioObjectUnknown) {
        writeLine(
            {{"kind", "default"}, {"flow", rawValue(flow)}, {"id", std::to_string(device)}, {"uid", uid(device)}});
    }
    refreshAll();
}

void DeviceWatcher::refreshAll()
{
    for (AudioObjectID device : known_) {
        for (DeviceFlow flow : AudioDevices::flows(hardware_, device)) refresh(device, flow);
    }
}

void DeviceWatcher::refresh(AudioObjectID device, DeviceFlow flow)
{
    auto side = AudioDevices::entry(hardware_, device, flow);
    if (!side) return;
    auto last = lastPrinted_.find(Side{device, flow});
    if (last != lastPrinted_.end() && last->second == *side) return;
    // A device that went away while it was read leaves an entry read half before and half after
    // (an empty uid): it is no state the device was in.
    if (!AudioDevices::isListed(hardware_, device)) return;
    const std::string json = side->json();
    lastPrinted_.insert_or_assign(Side{device, flow}, std::move(*side));
    writeLine({{"kind", "changed"}, {"device", RawJSON{json}}});
}

std::string DeviceWatcher::uid(AudioObjectID of)
{
    for (DeviceFlow flow : allDeviceFlows) {
        if (auto found = lastPrinted_.find(Side{of, flow}); found != lastPrinted_.end()) return found->second.uid;
    }
    const std::vector<DeviceEntry> sides = AudioDevices::entries(hardware_, of);
    return sides.empty() ? std::string() : sides.front().uid;
}

void AudioDevices::watch(AudioHardware& hardware)
{
    // Before the queue starts its thread: the stop signals the triggers observe must be blocked in
    // every thread.
    takeStopSignals();
    SerialQueue queue(std::string(OSTREL_BUNDLE_PREFIX) + ".transcribe.devices");
    std::shared_ptr<DeviceWatcher> watcher = DeviceWatcher::make(hardware, queue);
    std::shared_ptr<Latch> latch = Latch::make();
    // A watch without its queue would print nothing, and one without its stop triggers could not be stopped.
    if (!queue.started() || !armStopTriggers(latch, signalSources))
        fail(Failure::failed, "The audio devices could not be watched.");
    queue.sync([&] { watcher->start(); });
    latch->wait();
    // Listener work already queued is handled before the listeners go.
    queue.sync([&] { watcher->stop(); });
    // The watch has no closing line; other threads (the reader) may still run.
    _exit(0);
}

}  // namespace ostrel
