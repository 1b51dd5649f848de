#pragma once

// The properties of the system object and of the devices, one table per kind of object. A row
// says where the property exists and how many bytes it reads as, whether it can be written and
// listened to, and reads (or writes) it from one snapshot. Every answer of a call comes from the
// one snapshot it is given, so a device that changes between two calls (a card losing a side on
// a profile switch) can only make the later call fail, never read what the earlier one checked.
//
// Plain functions of plain data: no server is asked anything here.

#include <pulse/volume.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/AudioHardware.hpp"
#include "platform/linux/pulse/PulseSnapshot.hpp"

namespace ostrel::platform::pulse {

// What a settable property asks of the server: the side of the snapshot it writes, and the new
// volume of all its channels or its mute.
struct PulseSideWrite {
    const PulseSide* side = nullptr;
    bool isSink = false;
    std::optional<pa_cvolume> volume;
    std::optional<bool> mute;
};

// The process object of a process id, which only the server's streams can tell.
using PulseProcessLookup = std::function<AudioObjectID(std::int32_t processID)>;

// One call: the snapshot it is answered from and what it asks.
struct PulsePropertyQuery {
    const PulseSnapshot& snapshot;
    AudioObjectID object = kAudioObjectUnknown;
    AudioObjectPropertyAddress address;
    std::uint32_t qualifierSize = 0;
    const void* qualifier = nullptr;
};

// The statuses are those of the AudioHardware contract. Objects other than the system object and
// the snapshot's devices are '!obj' here: the backend answers its other kinds itself.
class PulseProperties {
public:
    static OSStatus size(const PulsePropertyQuery& query, std::uint32_t& outSize);
    static OSStatus isSettable(const PulsePropertyQuery& query, bool& outSettable);
    static OSStatus read(const PulsePropertyQuery& query, const PulseProcessLookup& processes, std::uint32_t& ioSize,
                         void* outData);
    // Works out the write without making it; dataSize must be the property's size.
    static OSStatus write(const PulsePropertyQuery& query, std::uint32_t dataSize, const void* data,
                          PulseSideWrite& outWrite);
    static bool canListen(const PulsePropertyQuery& query);
};

}  // namespace ostrel::platform::pulse
