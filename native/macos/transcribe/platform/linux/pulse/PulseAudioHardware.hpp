#pragma once

// The audio-hardware contracts on a PulseAudio server (or PipeWire's Pulse server).
//
// One connection per instance, driven by libpulse's threaded main loop, made on the first call so
// that jobs which never touch audio hardware never reach the server. If the server cannot be
// reached, every call answers an error status, so the jobs map it like any other hardware failure.

#include <memory>
#include <mutex>

#include "platform/AudioCaptureHardware.hpp"
#include "platform/AudioHardware.hpp"

namespace ostrel::platform {

class PulseAudioHardware : public AudioHardware, public AudioCaptureHardware {
public:
    PulseAudioHardware();
    ~PulseAudioHardware() override;
    PulseAudioHardware(const PulseAudioHardware&) = delete;
    PulseAudioHardware& operator=(const PulseAudioHardware&) = delete;

    // False when the server could not be reached (connects if this is the first call).
    bool isConnected() const;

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

    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& outTap) override;
    OSStatus destroyProcessTap(AudioObjectID tap) override;
    OSStatus createAggregateDevice(const PropertyListDictionary& description, AudioObjectID& outDevice) override;
    OSStatus destroyAggregateDevice(AudioObjectID device) override;
    OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID& outProcID, AudioObjectID device, SerialQueue& queue,
                                     AudioDeviceIOBlock block) override;
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override;

private:
    class Impl;
    Impl& impl() const;

    mutable std::once_flag connectOnce_;
    mutable std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::platform
