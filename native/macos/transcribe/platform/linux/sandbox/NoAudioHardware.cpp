/*
 * Answers every property, tap, aggregate device and IO proc call at once from constants, holding
 * no state and calling nothing else, so calls may come in any order. The two calls that would
 * create a tap or an aggregate device fail with the unsupported-operation status, the other status
 * calls with the bad-object one. Result parameters are set to false, zero or the unknown object
 * before the error returns, so a caller that looks at them first still reads a defined value.
 */
#include "platform/linux/sandbox/NoAudioHardware.hpp"

namespace ostrel::sandbox {

using namespace platform;

bool NoAudioHardware::hasProperty(AudioObjectID, const AudioObjectPropertyAddress&) { return false; }

OSStatus NoAudioHardware::isPropertySettable(AudioObjectID, const AudioObjectPropertyAddress&, bool& outSettable)
{
    outSettable = false;
    return kAudioHardwareBadObjectError;
}

OSStatus NoAudioHardware::getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t,
                                              const void*, std::uint32_t& outSize)
{
    outSize = 0;
    return kAudioHardwareBadObjectError;
}

OSStatus NoAudioHardware::getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t,
                                          const void*, std::uint32_t& ioSize, void*)
{
    // The data pointer is never written, so the size must say that no bytes are valid: a caller
    // that offers room for 8 bytes gets 0 back.
    ioSize = 0;
    return kAudioHardwareBadObjectError;
}

OSStatus NoAudioHardware::setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t,
                                          const void*, std::uint32_t, const void*)
{
    return kAudioHardwareBadObjectError;
}

OSStatus NoAudioHardware::addPropertyListenerBlock(AudioObjectID, const AudioObjectPropertyAddress&, SerialQueue&,
                                                   const AudioObjectPropertyListenerBlock&)
{
    // The block is neither stored nor called, so a caller must not wait for a change notice after
    // this status.
    return kAudioHardwareBadObjectError;
}

OSStatus NoAudioHardware::removePropertyListenerBlock(AudioObjectID, const AudioObjectPropertyAddress&, SerialQueue&,
                                                      const AudioObjectPropertyListenerBlock&)
{
    return kAudioHardwareBadObjectError;
}

OSStatus NoAudioHardware::createProcessTap(const TapDescription&, AudioObjectID& outTap)
{
    // No existing object is named here, so it is the operation that is refused, not an object; the
    // unknown id keeps the caller from taking an old value for a new tap.
    outTap = kAudioObjectUnknown;
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus NoAudioHardware::destroyProcessTap(AudioObjectID) { return kAudioHardwareBadObjectError; }

OSStatus NoAudioHardware::createAggregateDevice(const PropertyListDictionary&, AudioObjectID& outDevice)
{
    outDevice = kAudioObjectUnknown;
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus NoAudioHardware::destroyAggregateDevice(AudioObjectID) { return kAudioHardwareBadObjectError; }

OSStatus NoAudioHardware::createIOProcIDWithBlock(AudioDeviceIOProcID& outProcID, AudioObjectID, SerialQueue&,
                                                  AudioDeviceIOBlock)
{
    outProcID = 0;
    return kAudioHardwareBadObjectError;
}

OSStatus NoAudioHardware::deviceStart(AudioObjectID, AudioDeviceIOProcID) { return kAudioHardwareBadObjectError; }
OSStatus NoAudioHardware::deviceStop(AudioObjectID, AudioDeviceIOProcID) { return kAudioHardwareBadObjectError; }
OSStatus NoAudioHardware::destroyIOProcID(AudioObjectID, AudioDeviceIOProcID) { return kAudioHardwareBadObjectError; }

}  // namespace ostrel::sandbox
