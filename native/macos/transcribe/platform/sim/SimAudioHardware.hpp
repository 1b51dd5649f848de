#pragma once

// An in-memory audio hardware: objects with typed properties, devices with per-scope streams,
// fault injection per property, and listeners delivered on their queue after each change.
//
// The system object (1) always exists with the device list ('dev#'), the default devices
// ('dOut', 'dIn ', 'sOut', 0 until set) and the UID translation ('uidd'). Devices are added
// and removed as a test needs them, from any thread, also while a job is listening: every
// change (through this API or through setPropertyData) notifies the matching listeners, even
// when the new value equals the old one, as some drivers do. A listener registered on the
// wildcard element hears changes of every element of its selector and scope.
//
// Registered queues must outlive their registrations (or the simulator).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "platform/AudioHardware.hpp"

namespace ostrel::platform {

// What a property holds: a 4-byte flag or id, a 4-byte float, a string, or a list of ids.
using SimPropertyValue = std::variant<std::uint32_t, float, std::string, std::vector<AudioObjectID>>;

// Faults of one property, each independent of the value it holds.
struct SimFaults {
    bool hidden = false;          // hasProperty answers false; the other calls still work
    bool readFails = false;       // getPropertyData fails
    bool sizeFails = false;       // getPropertyDataSize fails
    bool writeFails = false;      // setPropertyData fails and leaves the value as it was
    bool settableFails = false;   // isPropertySettable fails
    bool listenFails = false;     // addPropertyListenerBlock fails
};

// A property a device starts with (a volume, a mute), in place before anybody hears of the device.
struct SimDeviceProperty {
    AudioObjectPropertyAddress address;
    SimPropertyValue value;
    bool settable = false;
};

// A device to add. Streams are counted per side; a side without streams is absent.
// Absent name, UID or alive flag: the device lacks that property.
struct SimDevice {
    AudioObjectID id = 0;  // 0: the next free id
    std::optional<std::string> name{};
    std::optional<std::string> uid{};
    std::uint32_t outputStreams = 0;
    std::uint32_t inputStreams = 0;
    std::optional<std::uint32_t> alive = 1;
    std::vector<SimDeviceProperty> properties{};
};

// One call of setPropertyData, whatever its outcome.
struct SimWrite {
    AudioObjectID object = 0;
    AudioObjectPropertyAddress address;
    SimPropertyValue value;
    OSStatus status = noErr;
};

class SimAudioHardware : public AudioHardware {
public:
    SimAudioHardware();

    // Adds a device at the end of the device list (notifying it) and returns its id.
    // A chosen id must not be in use.
    AudioObjectID addDevice(const SimDevice& device);
    // Takes the device out of the device list (notifying it) and forgets the object and its listeners.
    void removeDevice(AudioObjectID device);

    // Creates or replaces a property's value and notifies its listeners.
    void setProperty(AudioObjectID object, const AudioObjectPropertyAddress& address, SimPropertyValue value);
    void removeProperty(AudioObjectID object, const AudioObjectPropertyAddress& address);
    void setSettable(AudioObjectID object, const AudioObjectPropertyAddress& address, bool settable);
    void setFaults(AudioObjectID object, const AudioObjectPropertyAddress& address, SimFaults faults);

    std::optional<SimPropertyValue> property(AudioObjectID object, const AudioObjectPropertyAddress& address) const;
    std::vector<SimWrite> writes() const;
    // Called synchronously inside every setPropertyData, e.g. to report writes out of a forked
    // child that ends without returning. It must not call back into the simulator.
    void onWrite(std::function<void(const SimWrite&)> observer);
    std::size_t listenerCount() const;

    // Blocks until at least count listeners are registered; false when the time ran out.
    bool waitForListeners(std::size_t count, std::chrono::milliseconds timeout) const;
    // Blocks until every notification sent so far has been handled by its listener.
    void waitForDeliveries() const;

    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
    OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                bool& outSettable) override;
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& outSize) override;
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& ioSize,
                             void* outData) override;
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                             const void* data) override;
    OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      SerialQueue& queue, const AudioObjectPropertyListenerBlock& listener) override;
    OSStatus removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         SerialQueue& queue, const AudioObjectPropertyListenerBlock& listener) override;

private:
    struct Property {
        std::optional<SimPropertyValue> value;  // none: the property does not exist (only faults or settability set)
        bool settable = false;
        SimFaults faults;
    };
    using PropertyKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
    using Object = std::map<PropertyKey, Property>;
    struct Registration {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        SerialQueue* queue;
        AudioObjectPropertyListenerBlock listener;
    };

    static PropertyKey keyOf(const AudioObjectPropertyAddress& address);
    // The property when it exists with a value; the status says why not otherwise.
    const Property* find(AudioObjectID object, const AudioObjectPropertyAddress& address, OSStatus& status) const;
    Property& slot(AudioObjectID object, const AudioObjectPropertyAddress& address);
    std::uint32_t sizeOf(const SimPropertyValue& value) const;
    OSStatus translateUID(std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& ioSize, void* outData) const;
    std::vector<AudioObjectID>& deviceList();
    // Queues every matching listener on its queue; called with mutex_ held so that
    // notifications keep the order of the changes.
    void notify(AudioObjectID object, const AudioObjectPropertyAddress& address);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<AudioObjectID, Object> objects_;
    std::vector<Registration> registrations_;
    std::vector<SimWrite> writes_;
    std::function<void(const SimWrite&)> writeObserver_;
    AudioObjectID nextObject_ = 2;
    std::uint64_t sent_ = 0;
    std::uint64_t handled_ = 0;
};

}  // namespace ostrel::platform
