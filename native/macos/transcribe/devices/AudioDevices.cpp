/*
 * Carries out the devices job: run() picks the work by subcommand, and resolve() turns --uid or
 * --id into the device to work on. Both list and get build on entry(), which reads one side of a
 * device property by property; list gathers the sides of every device, get picks one through
 * find(). Devices can vanish between reads, so list() and find() look at the device list again
 * afterwards. The result goes out as one JSON line, which ends the process.
 */
#include "devices/AudioDevices.hpp"

#include <algorithm>

#include "devices/DeviceFlowProperties.hpp"
#include "devices/DeviceProperties.hpp"
#include "devices/DeviceWatcher.hpp"
#include "devices/VolumeControl.hpp"
#include "output/JsonLine.hpp"

namespace ostrel::AudioDevices {

using namespace platform;

std::optional<DeviceEntry> entry(AudioHardware& hardware, AudioObjectID device, DeviceFlow flow)
{
    // Read first because a side without a name is left out, which spares the other reads.
    auto name = readString(hardware, device, address(kAudioObjectPropertyName));
    if (!name || name->empty()) return std::nullopt;
    DeviceEntry result;
    result.id = device;
    result.flow = flow;
    result.name = std::move(*name);
    result.uid = readString(hardware, device, address(kAudioDevicePropertyDeviceUID)).value_or("");
    // A device that cannot tell is taken as present.
    std::uint32_t alive = readUInt32(hardware, device, address(kAudioDevicePropertyDeviceIsAlive)).value_or(1);
    auto defaultDevice = readUInt32(hardware, system, address(defaultSelector(flow)));
    std::optional<std::uint32_t> systemOutput;
    if (flow == DeviceFlow::render) {
        systemOutput = readUInt32(hardware, system, address(kAudioHardwarePropertyDefaultSystemOutputDevice));
    }
    // An empty optional never equals an id, so a failed read counts as not being the default. The
    // same holds for the capture side, where systemOutput is never filled.
    result.isDefault = defaultDevice == device;
    result.isDefaultCommunications = systemOutput == device;
    result.state = alive != 0 ? "active" : "not-present";
    result.volume = volume(hardware, device, flow);
    // Asked only when a volume could be read; otherwise the field keeps its initial value.
    if (result.volume) result.volumeSettable = canSetVolume(hardware, device, flow);
    result.muted = muted(hardware, device, flow);
    return result;
}

std::vector<DeviceEntry> entries(AudioHardware& hardware, AudioObjectID device)
{
    std::vector<DeviceEntry> found;
    // The entries come out in the order flows() gives the sides.
    for (DeviceFlow flow : flows(hardware, device)) {
        if (auto side = entry(hardware, device, flow)) found.push_back(std::move(*side));
    }
    return found;
}

void run(const Platform& platform, const Arguments& arguments)
{
    AudioHardware& hardware = platform.audioHardware;
    const std::string subcommand = arguments.subcommand.value_or("");
    // No else is needed, as list() and get() never return. A missing or unknown subcommand matches
    // none of the words and reaches the failure at the end.
    if (subcommand == "list") list(hardware);
    if (subcommand == "get") {
        get(hardware, resolve(hardware, arguments, "devices get needs --id or --uid."), arguments.flow);
    }
    if (subcommand == "set") {
        set(hardware, resolve(hardware, arguments, "devices set needs --id or --uid."), arguments.flow,
            arguments.volume, arguments.mute);
    }
    if (subcommand == "watch") watch(hardware);
    fail(Failure::badUsage, "devices needs list, get, set or watch.");
}

AudioObjectID resolve(AudioHardware& hardware, const Arguments& arguments, std::string_view usage)
{
    // An unknown uid ends the process even if --id was given too. An id from --id is passed on
    // unchecked; for get, find() looks it up.
    if (arguments.deviceUID) {
        if (auto id = device(hardware, *arguments.deviceUID)) return *id;
        fail(Failure::notFound, "No audio device has that uid.");
    }
    if (arguments.deviceID) return *arguments.deviceID;
    fail(Failure::badUsage, usage);
}

void list(AudioHardware& hardware)
{
    std::vector<DeviceEntry> found;
    for (AudioObjectID id : allDeviceIDs(hardware)) {
        for (DeviceEntry& side : entries(hardware, id)) found.push_back(std::move(side));
    }
    // A device that went away while it was read leaves an entry read half before and half after.
    const std::vector<AudioObjectID> after = allDeviceIDs(hardware);
    std::string devices = "[";
    for (const DeviceEntry& side : found) {
        if (std::find(after.begin(), after.end(), side.id) == after.end()) continue;
        // The text is longer than 1 once an entry follows the bracket, so each entry but the first
        // gets a comma, skipped devices leave no gap, and no devices give "[]".
        if (devices.size() > 1) devices += ",";
        devices += side.json();
    }
    emit({{"ok", true}, {"devices", RawJSON{devices + "]"}}}, 0);
}

void get(AudioHardware& hardware, AudioObjectID id, std::optional<DeviceFlow> flow)
{
    emit({{"ok", true}, {"device", RawJSON{find(hardware, id, flow).json()}}}, 0);
}

DeviceEntry find(AudioHardware& hardware, AudioObjectID id, std::optional<DeviceFlow> flow)
{
    if (!isListed(hardware, id)) fail(Failure::notFound, "No audio device has that id.");
    const std::vector<DeviceFlow> sides = flows(hardware, id);
    const bool hasRender = std::find(sides.begin(), sides.end(), DeviceFlow::render) != sides.end();
    // A device with both sides gives render unless --flow says otherwise. With no sides at all,
    // capture is wanted and the failure below names it.
    const DeviceFlow wanted = flow.value_or(hasRender ? DeviceFlow::render : DeviceFlow::capture);
    if (std::find(sides.begin(), sides.end(), wanted) != sides.end()) {
        if (auto side = entry(hardware, id, wanted)) {
            // Gone while it was read: what was read is no entry of a device.
            if (!isListed(hardware, id)) fail(Failure::notFound, "No audio device has that id.");
            return *side;
        }
    }
    // Also reached when the side exists but entry() found no name for it.
    fail(Failure::notFound, "That device has no " + std::string(rawValue(wanted)) + " side.");
}

}  // namespace ostrel::AudioDevices
