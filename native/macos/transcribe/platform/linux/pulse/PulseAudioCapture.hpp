#pragma once

// The capture contract on a Pulse server: a process tap stands for every playback stream but
// those of the processes it excludes, at the default sink's rate; an aggregate device carries one
// tap, and a started I/O proc runs a PulseTapCapture. An aggregate device whose capture lost the
// server for good is no longer alive ('livn' reads 0, and its listeners hear of it).
//
// The taps' and aggregate devices' own properties are read through PulseAudioHardware, which
// asks objectPropertySize and readObjectProperty for them.

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/AudioCaptureHardware.hpp"
#include "platform/AudioHardware.hpp"
#include "platform/linux/pulse/PulseSession.hpp"
#include "platform/linux/pulse/PulseTapCapture.hpp"

namespace ostrel::platform {

class PulseAudioCapture final : public AudioCaptureHardware {
public:
    explicit PulseAudioCapture(pulse::PulseSession& session);
    // Stops every running proc.
    ~PulseAudioCapture() override;
    PulseAudioCapture(const PulseAudioCapture&) = delete;
    PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;

    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& outTap) override;
    OSStatus destroyProcessTap(AudioObjectID tap) override;
    OSStatus createAggregateDevice(const PropertyListDictionary& description, AudioObjectID& outDevice) override;
    OSStatus destroyAggregateDevice(AudioObjectID device) override;
    OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID& outProcID, AudioObjectID device, SerialQueue& queue,
                                     AudioDeviceIOBlock block) override;
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override;

    // For a tap or an aggregate device made here (none of their properties is settable):
    // kAudioHardwareBadObjectError when no such object exists, kAudioHardwareUnknownPropertyError
    // when it lacks the property.
    OSStatus objectPropertySize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                std::uint32_t& outSize);
    OSStatus readObjectProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                std::uint32_t& ioSize, void* outData);
    // Whether listeners of the property hear of its changes (an aggregate device's 'livn').
    bool isObjectPropertyListenable(AudioObjectID object, const AudioObjectPropertyAddress& address);

private:
    struct Tap {
        std::string uid;
        pulse::PulseTapSource source;
    };
    struct Aggregate {
        std::string uid;
        std::string name;
        AudioObjectID tap = 0;
        bool alive = true;
    };
    struct IOProc {
        AudioObjectID device = 0;
        SerialQueue* queue = nullptr;
        AudioDeviceIOBlock block;
        std::shared_ptr<pulse::PulseTapCapture> capture;
    };

    // One row per property of an object kind, on the global scope and main element.
    template <typename Object> struct Property {
        std::uint32_t selector;
        std::uint32_t size;
        bool listenable;
        OSStatus (*read)(const Object& object, std::uint32_t& ioSize, void* outData);
    };
    static const std::array<Property<Tap>, 2> kTapProperties;
    static const std::array<Property<Aggregate>, 3> kAggregateProperties;

    // Calls use with the object's row for the address and the object; needs objectsMutex_.
    template <typename Use>
    OSStatus withProperty(AudioObjectID object, const AudioObjectPropertyAddress& address, Use use);
    std::shared_ptr<pulse::PulseTapCapture> takeCapture(AudioDeviceIOProcID procID);
    void deviceLost(AudioObjectID device);
    // Brings every running capture in line with the server's playback streams.
    void resyncCaptures();

    pulse::PulseSession& session_;
    std::mutex objectsMutex_;
    std::uint32_t nextTap_ = 0;
    std::uint32_t nextAggregate_ = 0;
    AudioDeviceIOProcID nextProc_ = 1;
    std::map<AudioObjectID, Tap> taps_;
    std::map<AudioObjectID, Aggregate> aggregates_;
    std::map<AudioDeviceIOProcID, IOProc> procs_;
};

}  // namespace ostrel::platform
