#include "platform/linux/pulse/PulseAudioHardware.hpp"

#include <pulse/volume.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/PropertyData.hpp"
#include "platform/linux/pulse/PulseObjectIds.hpp"

namespace ostrel::platform {

using namespace pulse;

namespace {

constexpr std::uint32_t kFlagSize = 4;
constexpr std::uint32_t kObjectIDSize = sizeof(AudioObjectID);

// A scalar volume runs from silence to the device's full volume. Pulse's 100% is full; a volume
// the server amplifies above it is still full, so it reads as 1 like 100% does.
float scalarOf(pa_volume_t volume)
{
    return std::min(1.0f, static_cast<float>(volume) / static_cast<float>(PA_VOLUME_NORM));
}

std::optional<pa_volume_t> volumeOf(float scalar)
{
    if (!std::isfinite(scalar) || scalar < 0) return std::nullopt;
    const double level = std::min<double>(std::round(double(scalar) * PA_VOLUME_NORM), PA_VOLUME_MAX);
    return static_cast<pa_volume_t>(level);
}

bool isSideScope(std::uint32_t scope)
{
    return scope == kAudioObjectPropertyScopeOutput || scope == kAudioObjectPropertyScopeInput;
}

}  // namespace

PulseAudioHardware::PulseAudioHardware(PulseSession& session, PulseAudioCapture& capture)
    : session_(session), capture_(capture)
{
}

bool PulseAudioHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    PropertyShape property;
    return shape(object, address, 0, nullptr, property) == noErr;
}

OSStatus PulseAudioHardware::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                bool& outSettable)
{
    PropertyShape property;
    const OSStatus status = shape(object, address, 0, nullptr, property);
    if (status == noErr) outSettable = property.settable;
    return status;
}

OSStatus PulseAudioHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 std::uint32_t qualifierSize, const void* qualifier,
                                                 std::uint32_t& outSize)
{
    PropertyShape property;
    const OSStatus status = shape(object, address, qualifierSize, qualifier, property);
    if (status == noErr) outSize = property.size;
    return status;
}

OSStatus PulseAudioHardware::shape(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   std::uint32_t qualifierSize, const void* qualifier, PropertyShape& outShape)
{
    if (object == kAudioObjectSystemObject) return systemShape(address, qualifierSize, qualifier, outShape);
    const auto kind = kindOf(object);
    if (!kind) return kAudioHardwareBadObjectError;
    switch (*kind) {
    case ObjectKind::card:
    case ObjectKind::sink:
    case ObjectKind::source: {
        const auto current = session_.snapshot();
        if (!current) return kAudioHardwareUnspecifiedError;
        const PulseDevice* device = current->device(object);
        if (!device) return kAudioHardwareBadObjectError;
        return deviceShape(*current, *device, address, outShape);
    }
    case ObjectKind::tap:
    case ObjectKind::aggregateDevice: {
        outShape.settable = false;
        return capture_.objectPropertySize(object, address, outShape.size);
    }
    case ObjectKind::process:
        return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareBadObjectError;
}

OSStatus PulseAudioHardware::systemShape(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                                         const void* qualifier, PropertyShape& outShape)
{
    if (!session_.isConnected()) return kAudioHardwareUnspecifiedError;
    if (address.mScope != kAudioObjectPropertyScopeGlobal || address.mElement != kAudioObjectPropertyElementMain) {
        return kAudioHardwareUnknownPropertyError;
    }
    switch (address.mSelector) {
    case kAudioHardwarePropertyDevices: {
        const auto current = session_.snapshot();
        if (!current) return kAudioHardwareUnspecifiedError;
        outShape = {static_cast<std::uint32_t>(current->devices.size() * kObjectIDSize), false};
        return noErr;
    }
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioHardwarePropertyDefaultInputDevice:
    case kAudioHardwarePropertyDefaultSystemOutputDevice:
        outShape = {kObjectIDSize, false};
        return noErr;
    // The size of a translation may be asked without its qualifier.
    case kAudioHardwarePropertyTranslateUIDToDevice:
        if (qualifier && qualifierSize != kStringSlotSize) return kAudioHardwareBadPropertySizeError;
        outShape = {kObjectIDSize, false};
        return noErr;
    case kAudioHardwarePropertyTranslatePIDToProcessObject:
        if (qualifier && qualifierSize != sizeof(std::int32_t)) return kAudioHardwareBadPropertySizeError;
        outShape = {kObjectIDSize, false};
        return noErr;
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus PulseAudioHardware::deviceShape(const PulseSnapshot& snapshot, const PulseDevice& device,
                                         const AudioObjectPropertyAddress& address, PropertyShape& outShape)
{
    const bool global = address.mScope == kAudioObjectPropertyScopeGlobal;
    const bool main = address.mElement == kAudioObjectPropertyElementMain;
    switch (address.mSelector) {
    case kAudioObjectPropertyName:
    case kAudioDevicePropertyDeviceUID:
        if (!global || !main) return kAudioHardwareUnknownPropertyError;
        outShape = {kStringSlotSize, false};
        return noErr;
    case kAudioDevicePropertyDeviceIsAlive:
        if (!global || !main) return kAudioHardwareUnknownPropertyError;
        outShape = {kFlagSize, false};
        return noErr;
    case kAudioDevicePropertyStreams: {
        if (!main) return kAudioHardwareUnknownPropertyError;
        std::uint32_t streams = 0;
        if (global) {
            streams = (device.sink ? 1 : 0) + (device.source ? 1 : 0);
        } else if (isSideScope(address.mScope)) {
            streams = snapshot.side(device, address.mScope) ? 1 : 0;
        } else {
            return kAudioHardwareUnknownPropertyError;
        }
        outShape = {streams * kObjectIDSize, false};
        return noErr;
    }
    case kAudioDevicePropertyVolumeScalar: {
        const PulseSide* side = snapshot.side(device, address.mScope);
        if (!side) return kAudioHardwareUnknownPropertyError;
        if (!main && (address.mElement > side->volume.channels || address.mElement == kAudioObjectPropertyElementWildcard)) {
            return kAudioHardwareUnknownPropertyError;
        }
        outShape = {sizeof(float), true};
        return noErr;
    }
    case kAudioDevicePropertyMute:
        // A Pulse side has one mute for all of its channels.
        if (!snapshot.side(device, address.mScope) || !main) return kAudioHardwareUnknownPropertyError;
        outShape = {kFlagSize, true};
        return noErr;
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus PulseAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             std::uint32_t qualifierSize, const void* qualifier,
                                             std::uint32_t& ioSize, void* outData)
{
    PropertyShape property;
    if (const OSStatus status = shape(object, address, qualifierSize, qualifier, property); status != noErr) {
        return status;
    }
    if (object == kAudioObjectSystemObject) return readSystem(address, qualifierSize, qualifier, ioSize, outData);
    switch (*kindOf(object)) {
    case ObjectKind::tap:
    case ObjectKind::aggregateDevice:
        return capture_.readObjectProperty(object, address, ioSize, outData);
    default: {
        const auto current = session_.snapshot();
        if (!current) return kAudioHardwareUnspecifiedError;
        const PulseDevice* device = current->device(object);
        if (!device) return kAudioHardwareBadObjectError;
        return readDevice(*current, *device, address, ioSize, outData);
    }
    }
}

OSStatus PulseAudioHardware::readSystem(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                                        const void* qualifier, std::uint32_t& ioSize, void* outData)
{
    if (address.mSelector == kAudioHardwarePropertyTranslatePIDToProcessObject) {
        const auto processID = qualifierValue<std::int32_t>(qualifierSize, qualifier);
        if (!processID) return kAudioHardwareBadPropertySizeError;
        return writePropertyValue(processObject(*processID), ioSize, outData);
    }
    const std::string* uid = qualifierString(qualifierSize, qualifier);
    if (address.mSelector == kAudioHardwarePropertyTranslateUIDToDevice && !uid) {
        return kAudioHardwareBadPropertySizeError;
    }
    const auto current = session_.snapshot();
    if (!current) return kAudioHardwareUnspecifiedError;
    switch (address.mSelector) {
    case kAudioHardwarePropertyTranslateUIDToDevice: {
        // An unknown UID is no error: it translates to the unknown object.
        const PulseDevice* device = current->deviceWithUID(*uid);
        return writePropertyValue(device ? device->id : kAudioObjectUnknown, ioSize, outData);
    }
    case kAudioHardwarePropertyDevices: {
        std::vector<AudioObjectID> ids;
        ids.reserve(current->devices.size());
        for (const PulseDevice& device : current->devices) ids.push_back(device.id);
        return writePropertyIDs(ids, ioSize, outData);
    }
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioHardwarePropertyDefaultSystemOutputDevice:
        return writePropertyValue(current->defaultOutputDevice(), ioSize, outData);
    case kAudioHardwarePropertyDefaultInputDevice:
        return writePropertyValue(current->defaultInputDevice(), ioSize, outData);
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus PulseAudioHardware::readDevice(const PulseSnapshot& snapshot, const PulseDevice& device,
                                        const AudioObjectPropertyAddress& address, std::uint32_t& ioSize,
                                        void* outData)
{
    switch (address.mSelector) {
    case kAudioObjectPropertyName:
        return writePropertyString(device.name, ioSize, outData);
    case kAudioDevicePropertyDeviceUID:
        return writePropertyString(device.uid, ioSize, outData);
    case kAudioDevicePropertyDeviceIsAlive:
        return writePropertyValue(std::uint32_t{1}, ioSize, outData);
    case kAudioDevicePropertyVolumeScalar: {
        const PulseSide* side = snapshot.side(device, address.mScope);
        const pa_volume_t level = address.mElement == kAudioObjectPropertyElementMain
                                      ? pa_cvolume_max(&side->volume)
                                      : side->volume.values[address.mElement - 1];
        return writePropertyValue(scalarOf(level), ioSize, outData);
    }
    case kAudioDevicePropertyMute:
        return writePropertyValue(std::uint32_t{snapshot.side(device, address.mScope)->mute ? 1u : 0u}, ioSize,
                                  outData);
    default:
        // The streams are known by their count only.
        return kAudioHardwareUnsupportedOperationError;
    }
}

OSStatus PulseAudioHardware::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             std::uint32_t, const void*, std::uint32_t dataSize, const void* data)
{
    PropertyShape property;
    if (const OSStatus status = shape(object, address, 0, nullptr, property); status != noErr) return status;
    if (!property.settable) return kAudioHardwareIllegalOperationError;
    if (dataSize != property.size || !data) return kAudioHardwareBadPropertySizeError;
    PulseConnection& connection = session_.connection();
    PulseConnection::Lock lock(connection);
    // Volume writes start from the side as the server has it now, so other channels keep theirs.
    const auto current = connection.snapshot();
    if (!current) return kAudioHardwareUnspecifiedError;
    const PulseDevice* device = current->device(object);
    const PulseSide* side = device ? current->side(*device, address.mScope) : nullptr;
    if (!side) return kAudioHardwareBadObjectError;
    const bool isSink = address.mScope == kAudioObjectPropertyScopeOutput;
    if (address.mSelector == kAudioDevicePropertyMute) {
        std::uint32_t mute = 0;
        std::memcpy(&mute, data, sizeof mute);
        return connection.setMute(*side, isSink, mute != 0) ? noErr : kAudioHardwareUnspecifiedError;
    }
    float scalar = 0;
    std::memcpy(&scalar, data, sizeof scalar);
    const auto level = volumeOf(scalar);
    if (!level) return kAudioHardwareIllegalOperationError;
    pa_cvolume volume = side->volume;
    if (address.mElement == kAudioObjectPropertyElementMain) {
        // Scaling keeps the balance between the channels.
        pa_cvolume_scale(&volume, *level);
    } else {
        if (address.mElement > volume.channels) return kAudioHardwareUnknownPropertyError;
        volume.values[address.mElement - 1] = *level;
    }
    return connection.setVolume(*side, isSink, volume) ? noErr : kAudioHardwareUnspecifiedError;
}

OSStatus PulseAudioHardware::addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                      SerialQueue& queue,
                                                      const AudioObjectPropertyListenerBlock& listener)
{
    if (!listener) return kAudioHardwareIllegalOperationError;
    if (!canListen(object, address)) {
        return session_.isConnected() ? kAudioHardwareUnknownPropertyError : kAudioHardwareUnspecifiedError;
    }
    session_.listeners().add(object, address, queue, listener);
    return noErr;
}

OSStatus PulseAudioHardware::removePropertyListenerBlock(AudioObjectID object,
                                                         const AudioObjectPropertyAddress& address, SerialQueue& queue,
                                                         const AudioObjectPropertyListenerBlock& listener)
{
    return session_.listeners().remove(object, address, queue, listener) ? noErr
                                                                          : kAudioHardwareIllegalOperationError;
}

bool PulseAudioHardware::canListen(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    if (object == kAudioObjectSystemObject) {
        switch (address.mSelector) {
        case kAudioHardwarePropertyDevices:
        case kAudioHardwarePropertyDefaultOutputDevice:
        case kAudioHardwarePropertyDefaultInputDevice:
        case kAudioHardwarePropertyDefaultSystemOutputDevice:
            return session_.isConnected();
        default:
            return false;
        }
    }
    if (kindOf(object) == ObjectKind::aggregateDevice) return capture_.isObjectPropertyListenable(object, address);
    const auto current = session_.snapshot();
    if (!current || !current->device(object)) return false;
    switch (address.mSelector) {
    case kAudioDevicePropertyVolumeScalar:
    case kAudioDevicePropertyMute:
    case kAudioDevicePropertyStreams:
        return isSideScope(address.mScope);
    case kAudioObjectPropertyName:
        return address.mScope == kAudioObjectPropertyScopeGlobal;
    default:
        return false;
    }
}

AudioObjectID PulseAudioHardware::processObject(std::int32_t processID)
{
    if (processID <= 0) return kAudioObjectUnknown;
    // One that belongs to someone else still exists.
    if (kill(processID, 0) != 0 && errno != EPERM) return kAudioObjectUnknown;
    return objectID(ObjectKind::process, static_cast<std::uint32_t>(processID)).value_or(kAudioObjectUnknown);
}

}  // namespace ostrel::platform
