#pragma once

// One consistent picture of the server's cards, sinks, sources and defaults, and the devices
// the backend shows for it. Pure data: built from the server's replies, compared to find what
// changed between two pictures.

#include <pulse/channelmap.h>
#include <pulse/def.h>
#include <pulse/volume.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioTypes.hpp"

namespace ostrel::platform::pulse {

// A sink (render side) or a non-monitor source (capture side).
struct PulseSide {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    pa_cvolume volume{};
    pa_channel_map channelMap{};
    bool mute = false;
    std::uint32_t card = PA_INVALID_INDEX;
    // Sinks only: the source that carries what the sink plays.
    std::string monitorSource;
    std::uint32_t rate = 0;
};

struct PulseCard {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
};

struct PulseDevice {
    AudioObjectID id = 0;
    std::string uid;
    std::string name;
    std::optional<std::size_t> sink;    // into PulseSnapshot::sinks
    std::optional<std::size_t> source;  // into PulseSnapshot::sources
};

struct PropertyChange {
    AudioObjectID object = 0;
    std::uint32_t selector = 0;
    std::uint32_t scope = 0;

    bool operator==(const PropertyChange&) const = default;
};

struct PulseSnapshot {
    // As the server gives it: "pulseaudio", or "PulseAudio (on PipeWire 0.3.65)".
    std::string serverName;
    std::string defaultSinkName;
    std::string defaultSourceName;
    std::vector<PulseSide> sinks;
    std::vector<PulseSide> sources;
    std::vector<PulseCard> cards;
    // Ascending by id; filled by buildDevices.
    std::vector<PulseDevice> devices;

    // Groups the first sink and the first source of each card into one device with the card's
    // name as UID; every other sink or source is a device of its own, named by its Pulse name.
    void buildDevices();

    const PulseDevice* device(AudioObjectID id) const;
    const PulseDevice* deviceWithUID(const std::string& uid) const;
    const PulseSide* sinkOf(const PulseDevice& device) const;
    const PulseSide* sourceOf(const PulseDevice& device) const;
    // The side of the device for a scope ('outp' sink, 'inpt' source), or nullptr.
    const PulseSide* side(const PulseDevice& device, std::uint32_t scope) const;
    const PulseSide* defaultSink() const;
    // kAudioObjectUnknown when there is no default or it is not a device.
    AudioObjectID defaultOutputDevice() const;
    AudioObjectID defaultInputDevice() const;
    bool onPipeWire() const;
};

// Every property that reads differently in after than in before.
std::vector<PropertyChange> changesBetween(const PulseSnapshot& before, const PulseSnapshot& after);

}  // namespace ostrel::platform::pulse
