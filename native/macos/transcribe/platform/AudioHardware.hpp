#pragma once

// The audio hardware's object and property layer, as the jobs call it.
//
// Objects are 32-bit ids (the system object is 1); a property is addressed by selector, scope
// and element. Every call returns a status, noErr on success. Reads and writes move the
// platform's raw bytes: 4-byte ids, flags and floats, 40-byte stream descriptions. A string
// travels as an owned std::string (UTF-8): its slot is a std::string object whose size counts
// as kStringSlotSize, both for results and for a string qualifier.
//
// What a failing status means, the same from every implementation:
//   kAudioHardwareBadObjectError ('!obj')        no such object (never was, or is gone)
//   kAudioHardwareUnknownPropertyError ('who?')  the object lacks the property at that address
//   kAudioHardwareBadPropertySizeError ('!siz')  outData is null or too small, data has the wrong
//                                                size, or a qualifier is absent or of the wrong size
//   kAudioHardwareIllegalOperationError ('nope') the property is not settable, or the value or
//                                                listener is not acceptable
//   kAudioHardwareUnsupportedOperationError ('unop')  the object cannot do this here
//   kAudioHardwareBadDeviceError ('!dev')        the capture calls: no such device, or none to tap
//   kAudioHardwareUnspecifiedError ('what')      the hardware service failed or cannot be reached
// A read or write that fails changes nothing. platform/PropertyData.hpp holds the byte rules
// every implementation shares.
//
// Threading: every call may be made from any thread. A listener runs on the queue given at its
// registration, one notification at a time, after the change it reports; it is delivered at
// least once per change (no change is lost while an earlier notification is being handled).

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/AudioTypes.hpp"
#include "runtime/SerialQueue.hpp"

namespace ostrel::platform {

struct AudioObjectPropertyAddress {
    std::uint32_t mSelector = 0;
    std::uint32_t mScope = 0;
    std::uint32_t mElement = 0;

    bool operator==(const AudioObjectPropertyAddress&) const = default;
};

inline constexpr AudioObjectID kAudioObjectSystemObject = 1;
inline constexpr AudioObjectID kAudioObjectUnknown = 0;

inline constexpr std::uint32_t kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
inline constexpr std::uint32_t kAudioObjectPropertyScopeOutput = fourCharCode("outp");
inline constexpr std::uint32_t kAudioObjectPropertyScopeInput = fourCharCode("inpt");
inline constexpr std::uint32_t kAudioObjectPropertyElementMain = 0;
inline constexpr std::uint32_t kAudioObjectPropertyElementWildcard = 0xFFFFFFFF;

inline constexpr std::uint32_t kAudioHardwarePropertyTranslatePIDToProcessObject = fourCharCode("id2p");
inline constexpr std::uint32_t kAudioTapPropertyFormat = fourCharCode("tfmt");
inline constexpr std::uint32_t kAudioTapPropertyUID = fourCharCode("tuid");
inline constexpr std::uint32_t kAudioHardwarePropertyDevices = fourCharCode("dev#");
inline constexpr std::uint32_t kAudioHardwarePropertyDefaultOutputDevice = fourCharCode("dOut");
inline constexpr std::uint32_t kAudioHardwarePropertyDefaultInputDevice = fourCharCode("dIn ");
inline constexpr std::uint32_t kAudioHardwarePropertyDefaultSystemOutputDevice = fourCharCode("sOut");
inline constexpr std::uint32_t kAudioHardwarePropertyTranslateUIDToDevice = fourCharCode("uidd");
inline constexpr std::uint32_t kAudioObjectPropertyName = fourCharCode("lnam");
inline constexpr std::uint32_t kAudioDevicePropertyDeviceUID = fourCharCode("uid ");
inline constexpr std::uint32_t kAudioDevicePropertyDeviceIsAlive = fourCharCode("livn");
inline constexpr std::uint32_t kAudioDevicePropertyStreams = fourCharCode("stm#");
inline constexpr std::uint32_t kAudioDevicePropertyVolumeScalar = fourCharCode("volm");
inline constexpr std::uint32_t kAudioDevicePropertyMute = fourCharCode("mute");

inline constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(fourCharCode("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(fourCharCode("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(fourCharCode("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(fourCharCode("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(fourCharCode("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(fourCharCode("!dev"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(fourCharCode("unop"));
inline constexpr OSStatus kAudioDevicePermissionsError = OSStatus(fourCharCode("!hog"));

// The size a string slot counts for: the platform passes a string reference there.
inline constexpr std::uint32_t kStringSlotSize = 8;

// A listener ignores its arguments; its identity (the pointer) is what removal matches.
using AudioObjectPropertyListenerBlock = std::shared_ptr<const std::function<void()>>;

class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    // Whether the object has the property; false too when there is no such object or no service.
    virtual bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
    virtual OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        bool& outSettable) = 0;
    // A qualifier (the UID of 'uidd', the process id of 'id2p') may be left out when only the size
    // is asked. outSize is set only on success.
    virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         std::uint32_t qualifierSize, const void* qualifier,
                                         std::uint32_t& outSize) = 0;
    // ioSize holds the capacity of outData on entry and the bytes written on return; outData must
    // not be null. A list of ids larger than the capacity is cut to the ids that fit.
    virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& ioSize,
                                     void* outData) = 0;
    // dataSize must be the property's size. Returns once the change has been applied (confirmed by
    // the hardware service).
    virtual OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                                     const void* data) = 0;

    // The listener must not be null ('nope'); the queue must outlive the registration.
    virtual OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              SerialQueue& queue, const AudioObjectPropertyListenerBlock& listener) = 0;
    // Removes the registration made with this very listener, object, address and queue.
    virtual OSStatus removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 SerialQueue& queue,
                                                 const AudioObjectPropertyListenerBlock& listener) = 0;
};

}  // namespace ostrel::platform
