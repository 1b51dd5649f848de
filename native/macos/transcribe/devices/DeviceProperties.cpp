/*
 * Reads device facts through the AudioHardware it is given and turns platform statuses into plain
 * values. The device list comes from a loop of size query, read and second size query, and
 * isListed searches a fresh copy of it. Single values go through small typed readers that ask
 * hasProperty first, and the volume and mute functions build on those, trying the main element
 * before channels 1 and 2. Nothing is cached, so two calls in a row can see different hardware
 * states.
 */
#include "devices/DeviceProperties.hpp"

#include <algorithm>
#include <cmath>

#include "devices/DeviceFlowProperties.hpp"

namespace ostrel::AudioDevices {

using namespace platform;

namespace {

// A list that keeps changing between every size query and read is taken as last read after this
// many reads, so that no churn can hold a caller forever.
constexpr int kListReadAttempts = 64;

}  // namespace

std::vector<AudioObjectID> allDeviceIDs(AudioHardware& hardware)
{
    const auto list = address(kAudioHardwarePropertyDevices);
    std::uint32_t size = 0;
    if (hardware.getPropertyDataSize(system, list, 0, nullptr, size) != noErr || size == 0) return {};
    // A read that filled the whole buffer may have been cut short by devices that came after the
    // size query; it counts only when the size still says the same afterwards.
    for (int attempt = 0;; ++attempt) {
        // The division rounds down to whole IDs, and ioSize is computed from the vector rather
        // than from size, so the read is never offered more bytes than the buffer holds.
        std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID), 0);
        std::uint32_t ioSize = std::uint32_t(ids.size() * sizeof(AudioObjectID));
        if (hardware.getPropertyData(system, list, 0, nullptr, ioSize, ids.data()) != noErr) return {};
        // The list may have shrunk between the two calls.
        ids.resize(std::min<std::size_t>(ids.size(), ioSize / sizeof(AudioObjectID)));
        std::uint32_t sizeAfter = 0;
        // A read shorter than the buffer had room to spare, so it is complete. A full one needs
        // the second query: with 8 bytes read and 12 reported afterwards, a third device has
        // appeared and the loop runs again with 12. If that query fails, the IDs already read are
        // returned.
        if (ioSize < size || attempt == kListReadAttempts - 1 ||
            hardware.getPropertyDataSize(system, list, 0, nullptr, sizeAfter) != noErr || sizeAfter == ioSize) {
            return ids;
        }
        // The list emptied after the read, so the IDs just read are stale and are dropped.
        if (sizeAfter == 0) return {};
        size = sizeAfter;
    }
}

bool isListed(AudioHardware& hardware, AudioObjectID device)
{
    const std::vector<AudioObjectID> ids = allDeviceIDs(hardware);
    return std::find(ids.begin(), ids.end(), device) != ids.end();
}

std::optional<AudioObjectID> device(AudioHardware& hardware, const std::string& forUID)
{
    AudioObjectID id = kAudioObjectUnknown;
    std::uint32_t size = sizeof id;
    // The UID travels as the qualifier, the input of this lookup, and the ID comes back as the
    // data. A successful status alone proves no match, hence the check for kAudioObjectUnknown
    // below.
    OSStatus status = hardware.getPropertyData(system, address(kAudioHardwarePropertyTranslateUIDToDevice),
                                               kStringSlotSize, &forUID, size, &id);
    if (status != noErr || id == kAudioObjectUnknown) return std::nullopt;
    return id;
}

std::vector<DeviceFlow> flows(AudioHardware& hardware, AudioObjectID of)
{
    std::vector<DeviceFlow> sides;
    for (DeviceFlow flow : allDeviceFlows) {
        std::uint32_t size = 0;
        // Only the byte size of the stream list is needed: zero means the side has no streams. A
        // failed query drops that side but still lets the other be tried.
        if (hardware.getPropertyDataSize(of, address(kAudioDevicePropertyStreams, scope(flow)), 0, nullptr, size) ==
                noErr &&
            size > 0) {
            sides.push_back(flow);
        }
    }
    return sides;
}

std::optional<std::string> readString(AudioHardware& hardware, AudioObjectID object,
                                      const AudioObjectPropertyAddress& address)
{
    if (!hardware.hasProperty(object, address)) return std::nullopt;
    std::string text;
    std::uint32_t size = kStringSlotSize;
    if (hardware.getPropertyData(object, address, 0, nullptr, size, &text) != noErr) return std::nullopt;
    return text;
}

std::optional<std::uint32_t> readUInt32(AudioHardware& hardware, AudioObjectID object,
                                        const AudioObjectPropertyAddress& address)
{
    if (!hardware.hasProperty(object, address)) return std::nullopt;
    std::uint32_t value = 0;
    std::uint32_t size = sizeof value;
    if (hardware.getPropertyData(object, address, 0, nullptr, size, &value) != noErr) return std::nullopt;
    return value;
}

std::optional<float> readFloat32(AudioHardware& hardware, AudioObjectID object,
                                 const AudioObjectPropertyAddress& address)
{
    if (!hardware.hasProperty(object, address)) return std::nullopt;
    float value = 0;
    std::uint32_t size = sizeof value;
    // A NaN let through here would spread into the channel mean and compare false against any
    // range limit.
    if (hardware.getPropertyData(object, address, 0, nullptr, size, &value) != noErr || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

bool isSettable(AudioHardware& hardware, AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    if (!hardware.hasProperty(object, address)) return false;
    bool settable = false;
    return hardware.isPropertySettable(object, address, settable) == noErr && settable;
}

std::optional<float> volume(AudioHardware& hardware, AudioObjectID device, DeviceFlow flow)
{
    if (auto main = readFloat32(hardware, device, address(kAudioDevicePropertyVolumeScalar, scope(flow)))) return main;
    float sum = 0;
    int count = 0;
    for (std::uint32_t channel : channels) {
        // Unreadable channels are left out of the divisor: 0.4 and 0.6 give 0.5, while 0.4 alone
        // gives 0.4 rather than 0.2.
        if (auto value = readFloat32(hardware, device, address(kAudioDevicePropertyVolumeScalar, scope(flow), channel))) {
            sum += *value;
            ++count;
        }
    }
    if (count == 0) return std::nullopt;
    return sum / float(count);
}

bool canSetVolume(AudioHardware& hardware, AudioObjectID device, DeviceFlow flow)
{
    // Looks at the same elements in the same order as writeControl, so the answer matches where a
    // volume write would go.
    if (isSettable(hardware, device, address(kAudioDevicePropertyVolumeScalar, scope(flow)))) return true;
    for (std::uint32_t channel : channels) {
        if (isSettable(hardware, device, address(kAudioDevicePropertyVolumeScalar, scope(flow), channel))) return true;
    }
    return false;
}

std::optional<bool> muted(AudioHardware& hardware, AudioObjectID device, DeviceFlow flow)
{
    if (auto main = readUInt32(hardware, device, address(kAudioDevicePropertyMute, scope(flow)))) return *main != 0;
    std::optional<bool> all;
    for (std::uint32_t channel : channels) {
        if (auto value = readUInt32(hardware, device, address(kAudioDevicePropertyMute, scope(flow), channel))) {
            // An empty result starts as true and each readable channel is ANDed in: muted then
            // unmuted gives true, then false. With no readable channel it stays empty, which
            // differs from unmuted.
            all = all.value_or(true) && *value != 0;
        }
    }
    return all;
}

}  // namespace ostrel::AudioDevices
