#pragma once

// The audio-hardware contract on a Pulse server (or PipeWire's Pulse server): the system
// object, one device per card, sink or source the server has (see PulseSnapshot), their
// properties read from and written to the server, and listeners fed by the server's events.
// The taps and aggregate devices of the PulseAudioCapture beside it answer their properties
// here too, as they would on the platform.

#include <cstdint>
#include <memory>

#include "platform/AudioHardware.hpp"
#include "platform/linux/pulse/PulseAudioCapture.hpp"
#include "platform/linux/pulse/PulseSession.hpp"

namespace ostrel::platform {

class PulseAudioHardware final : public AudioHardware {
public:
    PulseAudioHardware(pulse::PulseSession& session, PulseAudioCapture& capture);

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
    // The server's picture this call is answered from; null without a server.
    std::shared_ptr<const pulse::PulseSnapshot> snapshot();
    // The process object of a running process, whether or not it plays: a tap leaves out the
    // process's streams whenever they appear. kAudioObjectUnknown when no such process runs.
    AudioObjectID processObject(std::int32_t processID);

    pulse::PulseSession& session_;
    PulseAudioCapture& capture_;
};

}  // namespace ostrel::platform
