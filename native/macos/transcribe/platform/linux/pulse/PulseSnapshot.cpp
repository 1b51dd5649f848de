/*
 * Turns the server's cards, sinks and sources into one sorted list of devices, looks devices up in
 * it, and compares two such pictures. A device refers to its sides by their position in sinks and
 * sources, so buildDevices() has to run after those lists are filled and again if they change. The
 * lookups read its result, and changesBetween() applies them to an old and a new picture to find
 * the property changes to report.
 */
#include "platform/linux/pulse/PulseSnapshot.hpp"

#include <algorithm>
#include <set>

#include "platform/AudioHardware.hpp"
#include "platform/linux/pulse/PulseObjectIds.hpp"

namespace ostrel::platform::pulse {

namespace {

// Returns a position in sides, not the server's index. The lowest server index wins, so the choice
// does not depend on the order of the list: for sides of one card with indices 7 and 4, in that
// order, the result is position 1.
std::optional<std::size_t> firstOnCard(const std::vector<PulseSide>& sides, std::uint32_t card)
{
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < sides.size(); ++i) {
        if (sides[i].card == card && (!found || sides[i].index < sides[*found].index)) found = i;
    }
    return found;
}

// Makes a device for each side that no card device has taken. The slot says which member, sink or
// source, receives the position, so one function serves both lists. A side whose index does not
// fit into an id is left out.
void addSingleSideDevices(const std::vector<PulseSide>& sides, const std::set<std::size_t>& taken, ObjectKind kind,
                          std::vector<PulseDevice>& devices, std::optional<std::size_t> PulseDevice::*slot)
{
    for (std::size_t i = 0; i < sides.size(); ++i) {
        if (taken.contains(i)) continue;
        const auto id = objectID(kind, sides[i].index);
        if (!id) continue;
        PulseDevice device{*id, sides[i].name, sides[i].description, std::nullopt, std::nullopt};
        device.*slot = i;
        devices.push_back(std::move(device));
    }
}

// A name that matches no side, or a side that got no device, gives kAudioObjectUnknown.
AudioObjectID deviceFor(const PulseSnapshot& snapshot, const std::vector<PulseSide>& sides,
                        std::optional<std::size_t> PulseDevice::*slot, const std::string& name)
{
    for (const auto& device : snapshot.devices) {
        const auto position = device.*slot;
        if (position && sides[*position].name == name) return device.id;
    }
    return kAudioObjectUnknown;
}

// A null side means the device has none in this scope. When a side appears or vanishes, its volume
// and mute come or go with it, so all three properties are reported.
void compareSides(const PulseSide* before, const PulseSide* after, AudioObjectID device, std::uint32_t scope,
                  std::vector<PropertyChange>& changes)
{
    if (!before && !after) return;
    if (!before || !after) {
        changes.push_back({device, kAudioDevicePropertyStreams, scope});
        changes.push_back({device, kAudioDevicePropertyVolumeScalar, scope});
        changes.push_back({device, kAudioDevicePropertyMute, scope});
        return;
    }
    // Compares the channel count and the volume of each channel, so a change of balance alone is
    // reported too.
    if (!pa_cvolume_equal(&before->volume, &after->volume)) {
        changes.push_back({device, kAudioDevicePropertyVolumeScalar, scope});
    }
    if (before->mute != after->mute) changes.push_back({device, kAudioDevicePropertyMute, scope});
}

}  // namespace

void PulseSnapshot::buildDevices()
{
    devices.clear();
    std::set<std::size_t> takenSinks;
    std::set<std::size_t> takenSources;
    for (const auto& card : cards) {
        const auto id = objectID(ObjectKind::card, card.index);
        const auto sink = firstOnCard(sinks, card.index);
        const auto source = firstOnCard(sources, card.index);
        // A card without sink and source gets no device. If it is the id that is missing, the
        // card's sides stay untaken and get devices of their own below.
        if (!id || (!sink && !source)) continue;
        std::string name = card.description;
        if (name.empty()) name = sink ? sinks[*sink].description : sources[*source].description;
        devices.push_back({*id, card.name, name, sink, source});
        // Only the chosen sides are taken. If card 1 has sinks 3 and 5, sink 3 belongs to device
        // 0x01000001 and sink 5 becomes device 0x02000005.
        if (sink) takenSinks.insert(*sink);
        if (source) takenSources.insert(*source);
    }
    addSingleSideDevices(sinks, takenSinks, ObjectKind::sink, devices, &PulseDevice::sink);
    addSingleSideDevices(sources, takenSources, ObjectKind::source, devices, &PulseDevice::source);
    // device() searches by bisection and changesBetween() compares the ids in order, so both need
    // this sort.
    std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
}

const PulseDevice* PulseSnapshot::device(AudioObjectID id) const
{
    const auto found = std::lower_bound(devices.begin(), devices.end(), id,
                                        [](const PulseDevice& device, AudioObjectID wanted) { return device.id < wanted; });
    // The search stops at the first id not below the wanted one, which may be another device's.
    // The pointer leads into devices and holds until that list is rebuilt.
    return found != devices.end() && found->id == id ? &*found : nullptr;
}

const PulseDevice* PulseSnapshot::deviceWithUID(const std::string& uid) const
{
    const auto found = std::find_if(devices.begin(), devices.end(), [&](const auto& device) { return device.uid == uid; });
    return found != devices.end() ? &*found : nullptr;
}

// The device must come from this snapshot, as its position means nothing in another one's list.
const PulseSide* PulseSnapshot::sinkOf(const PulseDevice& device) const
{
    return device.sink ? &sinks[*device.sink] : nullptr;
}

const PulseSide* PulseSnapshot::sourceOf(const PulseDevice& device) const
{
    return device.source ? &sources[*device.source] : nullptr;
}

const PulseSide* PulseSnapshot::side(const PulseDevice& device, std::uint32_t scope) const
{
    if (scope == kAudioObjectPropertyScopeOutput) return sinkOf(device);
    if (scope == kAudioObjectPropertyScopeInput) return sourceOf(device);
    return nullptr;
}

// Finds the side itself by name, so it also answers for a sink that got no device.
const PulseSide* PulseSnapshot::defaultSink() const
{
    const auto found =
        std::find_if(sinks.begin(), sinks.end(), [&](const auto& sink) { return sink.name == defaultSinkName; });
    return found != sinks.end() ? &*found : nullptr;
}

AudioObjectID PulseSnapshot::defaultOutputDevice() const
{
    return deviceFor(*this, sinks, &PulseDevice::sink, defaultSinkName);
}

AudioObjectID PulseSnapshot::defaultInputDevice() const
{
    return deviceFor(*this, sources, &PulseDevice::source, defaultSourceName);
}

// PipeWire's Pulse server calls itself PulseAudio with PipeWire named in parentheses, hence a
// search within the name.
bool PulseSnapshot::onPipeWire() const { return serverName.find("PipeWire") != std::string::npos; }

std::vector<PropertyChange> changesBetween(const PulseSnapshot& before, const PulseSnapshot& after)
{
    std::vector<PropertyChange> changes;
    const auto ids = [](const PulseSnapshot& snapshot) {
        std::vector<AudioObjectID> list;
        for (const auto& device : snapshot.devices) list.push_back(device.id);
        return list;
    };
    // Both lists are sorted by id, so they differ only if a device came or went.
    if (ids(before) != ids(after)) {
        changes.push_back({kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal});
    }
    if (before.defaultOutputDevice() != after.defaultOutputDevice()) {
        changes.push_back(
            {kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal});
        // Both output defaults follow the one default sink, so they change together.
        changes.push_back({kAudioObjectSystemObject, kAudioHardwarePropertyDefaultSystemOutputDevice,
                           kAudioObjectPropertyScopeGlobal});
    }
    if (before.defaultInputDevice() != after.defaultInputDevice()) {
        changes.push_back(
            {kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal});
    }
    for (const auto& device : after.devices) {
        const PulseDevice* old = before.device(device.id);
        // A new device is covered by the change of the device list, and so is a vanished one,
        // which this loop over the new picture does not meet.
        if (!old) continue;
        if (old->name != device.name) {
            changes.push_back({device.id, kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal});
        }
        // Each device is resolved in its own snapshot, since the same sink may sit at different
        // positions in the two.
        compareSides(before.sinkOf(*old), after.sinkOf(device), device.id, kAudioObjectPropertyScopeOutput, changes);
        compareSides(before.sourceOf(*old), after.sourceOf(device), device.id, kAudioObjectPropertyScopeInput,
                     changes);
    }
    return changes;
}

}  // namespace ostrel::platform::pulse
