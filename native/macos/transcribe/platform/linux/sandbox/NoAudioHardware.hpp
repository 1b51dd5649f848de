#pragma once

// The transcriber's copy holds no rights to the sound server: this audio hardware has no
// objects. Every query and change answers an error status, so listing finds no device, a change
// finds nothing to change and a recording cannot make its tap, exactly as on a machine without
// audio hardware, and no client library is ever asked to reach a server it may not reach.

#include "platform/AudioCaptureHardware.hpp"
#include "platform/AudioHardware.hpp"

namespace ostrel::sandbox {

class NoAudioHardware final : public platform::AudioHardware, public platform::AudioCaptureHardware {
public:
    bool hasProperty(platform::AudioObjectID, const platform::AudioObjectPropertyAddress&) override;
    platform::OSStatus isPropertySettable(platform::AudioObjectID, const platform::AudioObjectPropertyAddress&,
                                          bool& outSettable) override;
    platform::OSStatus getPropertyDataSize(platform::AudioObjectID, const platform::AudioObjectPropertyAddress&,
                                           std::uint32_t, const void*, std::uint32_t& outSize) override;
    platform::OSStatus getPropertyData(platform::AudioObjectID, const platform::AudioObjectPropertyAddress&,
                                       std::uint32_t, const void*, std::uint32_t& ioSize, void*) override;
    platform::OSStatus setPropertyData(platform::AudioObjectID, const platform::AudioObjectPropertyAddress&,
                                       std::uint32_t, const void*, std::uint32_t, const void*) override;
    platform::OSStatus addPropertyListenerBlock(platform::AudioObjectID, const platform::AudioObjectPropertyAddress&,
                                                SerialQueue&, const platform::AudioObjectPropertyListenerBlock&) override;
    platform::OSStatus removePropertyListenerBlock(platform::AudioObjectID,
                                                   const platform::AudioObjectPropertyAddress&, SerialQueue&,
                                                   const platform::AudioObjectPropertyListenerBlock&) override;

    platform::OSStatus createProcessTap(const platform::TapDescription&, platform::AudioObjectID& outTap) override;
    platform::OSStatus destroyProcessTap(platform::AudioObjectID) override;
    platform::OSStatus createAggregateDevice(const platform::PropertyListDictionary&,
                                             platform::AudioObjectID& outDevice) override;
    platform::OSStatus destroyAggregateDevice(platform::AudioObjectID) override;
    platform::OSStatus createIOProcIDWithBlock(platform::AudioDeviceIOProcID& outProcID, platform::AudioObjectID,
                                               SerialQueue&, platform::AudioDeviceIOBlock) override;
    platform::OSStatus deviceStart(platform::AudioObjectID, platform::AudioDeviceIOProcID) override;
    platform::OSStatus deviceStop(platform::AudioObjectID, platform::AudioDeviceIOProcID) override;
    platform::OSStatus destroyIOProcID(platform::AudioObjectID, platform::AudioDeviceIOProcID) override;
};

}  // namespace ostrel::sandbox
