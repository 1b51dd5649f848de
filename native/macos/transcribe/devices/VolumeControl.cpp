/*
 * Changes a device side's volume and mute, then reports the result. The set function resolves the
 * target to an entry, uses that entry to check that the requested controls exist, writes volume
 * before mute, and reads the side again for its output. Both setters share writeControl, which
 * picks the elements to write.
 */
#include "devices/VolumeControl.hpp"

#include "devices/AudioDevices.hpp"
#include "devices/DeviceFlowProperties.hpp"
#include "devices/DeviceProperties.hpp"
#include "output/JsonLine.hpp"

namespace ostrel::AudioDevices {

using namespace platform;

namespace {

// Writes the 4-byte value to the main element when it is settable there (and nowhere else),
// otherwise to every settable one of the first two channels; true when one write succeeded.
bool writeControl(AudioHardware& hardware, AudioObjectID device, DeviceFlow flow, std::uint32_t selector,
                  const void* value)
{
    const auto main = address(selector, scope(flow));
    if (isSettable(hardware, device, main)) {
        // A refused write on the main element is final: the channels are not tried. The size of 4
        // fits both the float and the 32-bit integer passed in.
        return hardware.setPropertyData(device, main, 0, nullptr, 4, value) == noErr;
    }
    bool accepted = false;
    for (std::uint32_t channel : channels) {
        const auto element = address(selector, scope(flow), channel);
        if (isSettable(hardware, device, element) &&
            hardware.setPropertyData(device, element, 0, nullptr, 4, value) == noErr) {
            // One success is enough: if channel 1 accepts and channel 2 refuses, the result is
            // still true.
            accepted = true;
        }
    }
    return accepted;
}

}  // namespace

bool setVolume(AudioHardware& hardware, AudioObjectID device, DeviceFlow flow, float volume)
{
    return writeControl(hardware, device, flow, kAudioDevicePropertyVolumeScalar, &volume);
}

bool setMute(AudioHardware& hardware, AudioObjectID device, DeviceFlow flow, bool mute)
{
    // Widened from bool because writeControl hands over 4 bytes from this address.
    const std::uint32_t value = mute ? 1 : 0;
    return writeControl(hardware, device, flow, kAudioDevicePropertyMute, &value);
}

void set(AudioHardware& hardware, AudioObjectID id, std::optional<DeviceFlow> flow, std::optional<float> volume,
         std::optional<bool> mute)
{
    if (!volume && !mute) fail(Failure::badUsage, "devices set needs --volume, --mute or both.");
    // The flow argument may be absent, so later steps take the side from this entry.
    const DeviceEntry before = find(hardware, id, flow);
    // Both controls are checked before anything is written, so a half-possible request changes nothing.
    if (volume && !before.volume) fail(Failure::failed, "This device has no volume control.");
    if (mute && !before.muted) fail(Failure::failed, "This device has no mute control.");
    if (volume && !setVolume(hardware, before.id, before.flow, *volume)) {
        fail(Failure::failed, "The device did not accept the volume.");
    }
    if (mute && !setMute(hardware, before.id, before.flow, *mute)) {
        fail(Failure::failed, "The device did not accept the mute.");
    }
    auto after = entry(hardware, before.id, before.flow);
    // The listing is checked after the entry is read, since a device that vanished midway could
    // leave a partly read entry.
    if (!after || !isListed(hardware, before.id)) fail(Failure::notFound, "That device is no longer present.");
    emit({{"ok", true}, {"device", RawJSON{after->json()}}}, 0);
}

}  // namespace ostrel::AudioDevices
