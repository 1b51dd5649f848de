/*
 * Looks up the queried selector in a static table, one for the system object and one for devices,
 * and runs the row's functions on the query paired with its device. Size, settable, read and write
 * calls all go through find(), which runs the row's size rule first. That rule also decides
 * whether the address exists, so the readers and writers that follow use sides and channel numbers
 * without checking them again. canListen() skips the rule and judges the address by its scope
 * alone. A write only fills in a PulseSideWrite for the caller, and no state is kept between
 * calls.
 */
#include "platform/linux/pulse/PulseProperties.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/PropertyData.hpp"
#include "platform/linux/pulse/PulseObjectIds.hpp"

namespace ostrel::platform::pulse {

namespace {

constexpr std::uint32_t kFlagSize = 4;
constexpr std::uint32_t kObjectIDSize = sizeof(AudioObjectID);

// The query with its object found in the snapshot; device is null for the system object.
struct Located {
    // Held by reference, so a Located must not outlive the query it was made from; the callers
    // below build one as a temporary for a single row call.
    const PulsePropertyQuery& query;
    const PulseDevice* device;

    const PulseSnapshot& snapshot() const { return query.snapshot; }
    const AudioObjectPropertyAddress& address() const { return query.address; }
    // Dereferences device, so only the functions of kDeviceRows may call it: for the system object
    // device is null. The result is null when the device has no such side.
    const PulseSide* side() const { return snapshot().side(*device, address().mScope); }
};

// Which scopes canListen() accepts for a property: none, the global one, or output and input.
enum class Listen { never, global, sides };

// One property of an object. The size function doubles as the existence check and has always
// succeeded before read or write is called, so a new row must refuse there every address its
// reader or writer cannot handle. A row that is not settable has a null write.
struct Row {
    std::uint32_t selector;
    bool settable;
    Listen listen;
    OSStatus (*size)(const Located&, std::uint32_t& outSize);
    OSStatus (*read)(const Located&, const PulseProcessLookup&, std::uint32_t& ioSize, void* outData);
    OSStatus (*write)(const Located&, const void* data, PulseSideWrite& outWrite);
};

bool isSideScope(std::uint32_t scope)
{
    return scope == kAudioObjectPropertyScopeOutput || scope == kAudioObjectPropertyScopeInput;
}

bool isGlobalMain(const AudioObjectPropertyAddress& address)
{
    return address.mScope == kAudioObjectPropertyScopeGlobal && address.mElement == kAudioObjectPropertyElementMain;
}

// A scalar volume runs from silence to the device's full volume. Pulse's 100% is full; a volume
// the server amplifies above it is still full, so it reads as 1 like 100% does.
float scalarOf(pa_volume_t volume)
{
    // With PA_VOLUME_NORM at 65536, a level of 32768 reads as 0.5, and one of 98304 gives 1.5 and
    // is cut to 1.
    return std::min(1.0f, static_cast<float>(volume) / static_cast<float>(PA_VOLUME_NORM));
}

std::optional<pa_volume_t> volumeOf(float scalar)
{
    // NaN, infinities and negative values have no level. They must be turned away before the cast
    // below, which is undefined for a value that does not fit the integer type.
    if (!std::isfinite(scalar) || scalar < 0) return std::nullopt;
    // 0.5 becomes 32768. A scalar above 1 is not cut to full volume: 1.5 asks for 98304, which
    // scalarOf() then reads back as 1. The limit is applied as a double because a float cannot
    // hold PA_VOLUME_MAX exactly.
    const double level = std::min<double>(std::round(double(scalar) * PA_VOLUME_NORM), PA_VOLUME_MAX);
    return static_cast<pa_volume_t>(level);
}

OSStatus fixed(std::uint32_t bytes, std::uint32_t& outSize)
{
    outSize = bytes;
    return noErr;
}

// The system object: every property lives at (global, main), which find() checks.

OSStatus deviceListSize(const Located& at, std::uint32_t& outSize)
{
    return fixed(static_cast<std::uint32_t>(at.snapshot().devices.size() * kObjectIDSize), outSize);
}

OSStatus objectIDSize(const Located&, std::uint32_t& outSize) { return fixed(kObjectIDSize, outSize); }

// The size of a translation may be asked without its qualifier, not with a wrong one.
OSStatus uidTranslationSize(const Located& at, std::uint32_t& outSize)
{
    // Only a qualifier that is present has its size checked, so a null one passes whatever
    // qualifierSize says. The read function has to catch the missing qualifier itself.
    if (at.query.qualifier && at.query.qualifierSize != kStringSlotSize) return kAudioHardwareBadPropertySizeError;
    return fixed(kObjectIDSize, outSize);
}

OSStatus processTranslationSize(const Located& at, std::uint32_t& outSize)
{
    if (at.query.qualifier && at.query.qualifierSize != sizeof(std::int32_t)) return kAudioHardwareBadPropertySizeError;
    return fixed(kObjectIDSize, outSize);
}

OSStatus readDeviceList(const Located& at, const PulseProcessLookup&, std::uint32_t& ioSize, void* outData)
{
    // Holds one id per device of the same snapshot that deviceListSize() counts, so size and data
    // agree as long as both calls use one snapshot.
    std::vector<AudioObjectID> ids;
    ids.reserve(at.snapshot().devices.size());
    for (const PulseDevice& device : at.snapshot().devices) ids.push_back(device.id);
    return writePropertyIDs(ids, ioSize, outData);
}

OSStatus readDefaultOutput(const Located& at, const PulseProcessLookup&, std::uint32_t& ioSize, void* outData)
{
    return writePropertyValue(at.snapshot().defaultOutputDevice(), ioSize, outData);
}

OSStatus readDefaultInput(const Located& at, const PulseProcessLookup&, std::uint32_t& ioSize, void* outData)
{
    return writePropertyValue(at.snapshot().defaultInputDevice(), ioSize, outData);
}

OSStatus readUIDTranslation(const Located& at, const PulseProcessLookup&, std::uint32_t& ioSize, void* outData)
{
    const std::string* uid = qualifierString(at.query.qualifierSize, at.query.qualifier);
    // Reached when the qualifier was left out, which uidTranslationSize() lets through.
    if (!uid) return kAudioHardwareBadPropertySizeError;
    // An unknown UID is no error: it translates to the unknown object.
    const PulseDevice* device = at.snapshot().deviceWithUID(*uid);
    return writePropertyValue(device ? device->id : kAudioObjectUnknown, ioSize, outData);
}

OSStatus readProcessTranslation(const Located& at, const PulseProcessLookup& processes, std::uint32_t& ioSize,
                                void* outData)
{
    const auto processID = qualifierValue<std::int32_t>(at.query.qualifierSize, at.query.qualifier);
    if (!processID) return kAudioHardwareBadPropertySizeError;
    // Calling an empty std::function would throw, so a missing lookup becomes a status instead.
    if (!processes) return kAudioHardwareUnspecifiedError;
    return writePropertyValue(processes(*processID), ioSize, outData);
}

// No row here can be written, so write() refuses them all. The default output and the default
// system output share one reader and therefore always name the same device. The two translations
// depend on a qualifier and cannot be listened to.
constexpr Row kSystemRows[] = {
    {kAudioHardwarePropertyDevices, false, Listen::global, deviceListSize, readDeviceList, nullptr},
    {kAudioHardwarePropertyDefaultOutputDevice, false, Listen::global, objectIDSize, readDefaultOutput, nullptr},
    {kAudioHardwarePropertyDefaultInputDevice, false, Listen::global, objectIDSize, readDefaultInput, nullptr},
    {kAudioHardwarePropertyDefaultSystemOutputDevice, false, Listen::global, objectIDSize, readDefaultOutput,
     nullptr},
    {kAudioHardwarePropertyTranslateUIDToDevice, false, Listen::never, uidTranslationSize, readUIDTranslation,
     nullptr},
    {kAudioHardwarePropertyTranslatePIDToProcessObject, false, Listen::never, processTranslationSize,
     readProcessTranslation, nullptr},
};

// A device: a card with up to two sides, or a lone sink or source.

OSStatus globalString(const Located& at, std::uint32_t& outSize)
{
    // The name and the UID belong to the whole device, so asking for them on a side or a channel
    // is an unknown property, not an empty string.
    if (!isGlobalMain(at.address())) return kAudioHardwareUnknownPropertyError;
    return fixed(kStringSlotSize, outSize);
}

OSStatus globalFlag(const Located& at, std::uint32_t& outSize)
{
    if (!isGlobalMain(at.address())) return kAudioHardwareUnknownPropertyError;
    return fixed(kFlagSize, outSize);
}

OSStatus streamsSize(const Located& at, std::uint32_t& outSize)
{
    const AudioObjectPropertyAddress& address = at.address();
    if (address.mElement != kAudioObjectPropertyElementMain) return kAudioHardwareUnknownPropertyError;
    std::uint32_t streams = 0;
    if (address.mScope == kAudioObjectPropertyScopeGlobal) {
        // The global scope counts both sides: a card with a sink and a source gives 2 streams, or
        // 8 bytes with 4-byte ids.
        streams = (at.device->sink ? 1 : 0) + (at.device->source ? 1 : 0);
    } else if (isSideScope(address.mScope)) {
        // A missing side is no error here, unlike for volume and mute: the property exists and
        // reads as 0 bytes.
        streams = at.side() ? 1 : 0;
    } else {
        return kAudioHardwareUnknownPropertyError;
    }
    return fixed(streams * kObjectIDSize, outSize);
}

OSStatus volumeSize(const Located& at, std::uint32_t& outSize)
{
    const PulseSide* side = at.side();
    const std::uint32_t element = at.address().mElement;
    if (!side) return kAudioHardwareUnknownPropertyError;
    // Channels count from 1, after the main element. On a stereo side the main element and
    // elements 1 and 2 pass, and 3 is refused. This bound keeps values[element - 1] within the
    // side's channels in readVolume() and writeVolume().
    if (element != kAudioObjectPropertyElementMain && (element == kAudioObjectPropertyElementWildcard ||
                                                       element > side->volume.channels)) {
        return kAudioHardwareUnknownPropertyError;
    }
    return fixed(sizeof(float), outSize);
}

// A Pulse side has one mute for all of its channels.
OSStatus muteSize(const Located& at, std::uint32_t& outSize)
{
    if (!at.side() || at.address().mElement != kAudioObjectPropertyElementMain) {
        return kAudioHardwareUnknownPropertyError;
    }
    return fixed(kFlagSize, outSize);
}

OSStatus readName(const Located& at, const PulseProcessLookup&, std::uint32_t& ioSize, void* outData)
{
    return writePropertyString(at.device->name, ioSize, outData);
}

OSStatus readUID(const Located& at, const PulseProcessLookup&, std::uint32_t& ioSize, void* outData)
{
    return writePropertyString(at.device->uid, ioSize, outData);
}

// Constant, because find() has already answered with a bad object error for a device that is not
// in the snapshot.
OSStatus readAlive(const Located&, const PulseProcessLookup&, std::uint32_t& ioSize, void* outData)
{
    return writePropertyValue(std::uint32_t{1}, ioSize, outData);
}

// The streams are known by their count only.
OSStatus readStreams(const Located&, const PulseProcessLookup&, std::uint32_t&, void*)
{
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus readVolume(const Located& at, const PulseProcessLookup&, std::uint32_t& ioSize, void* outData)
{
    const pa_cvolume& volume = at.side()->volume;
    const std::uint32_t element = at.address().mElement;
    // The main element reads as the loudest channel: with channels at 65536 and 32768 it reads as
    // 1, while element 2 reads as 0.5. This matches the write, where scaling brings the loudest
    // channel to the requested level.
    const pa_volume_t level =
        element == kAudioObjectPropertyElementMain ? pa_cvolume_max(&volume) : volume.values[element - 1];
    return writePropertyValue(scalarOf(level), ioSize, outData);
}

OSStatus readMute(const Located& at, const PulseProcessLookup&, std::uint32_t& ioSize, void* outData)
{
    return writePropertyValue(std::uint32_t{at.side()->mute ? 1u : 0u}, ioSize, outData);
}

OSStatus writeVolume(const Located& at, const void* data, PulseSideWrite& outWrite)
{
    float scalar = 0;
    // Copied bytewise, so data needs no particular alignment. write() has already checked that it
    // is there and has the size of a float.
    std::memcpy(&scalar, data, sizeof scalar);
    const auto level = volumeOf(scalar);
    if (!level) return kAudioHardwareIllegalOperationError;
    const PulseSide& side = *at.side();
    // A copy, since the snapshot is shared and const. It also carries the channel count and the
    // levels that the write leaves as they are.
    pa_cvolume volume = side.volume;
    // Setting 0.5 on channels at 65536 and 32768 gives 32768 and 16384. When every channel is at
    // zero there is no balance left to keep, and all of them get the new level.
    if (at.address().mElement == kAudioObjectPropertyElementMain) {
        // Scaling keeps the balance between the channels.
        pa_cvolume_scale(&volume, *level);
    } else {
        // The other channels keep theirs, as the server has them in this snapshot.
        volume.values[at.address().mElement - 1] = *level;
    }
    // The side pointer leads into the query's snapshot, so the caller must keep that snapshot
    // alive while it uses the result. The empty mute means that this write leaves the mute alone.
    outWrite = {&side, at.address().mScope == kAudioObjectPropertyScopeOutput, volume, std::nullopt};
    return noErr;
}

OSStatus writeMute(const Located& at, const void* data, PulseSideWrite& outWrite)
{
    std::uint32_t mute = 0;
    std::memcpy(&mute, data, sizeof mute);
    // Any nonzero value mutes. The volume stays empty, so a mute never carries channel levels
    // along with it.
    outWrite = {at.side(), at.address().mScope == kAudioObjectPropertyScopeOutput, std::nullopt, mute != 0};
    return noErr;
}

// Volume and mute are the only writable rows. Streams can be read at the global scope too, but
// listened to only on a side.
constexpr Row kDeviceRows[] = {
    {kAudioObjectPropertyName, false, Listen::global, globalString, readName, nullptr},
    {kAudioDevicePropertyDeviceUID, false, Listen::never, globalString, readUID, nullptr},
    {kAudioDevicePropertyDeviceIsAlive, false, Listen::never, globalFlag, readAlive, nullptr},
    {kAudioDevicePropertyStreams, false, Listen::sides, streamsSize, readStreams, nullptr},
    {kAudioDevicePropertyVolumeScalar, true, Listen::sides, volumeSize, readVolume, writeVolume},
    {kAudioDevicePropertyMute, true, Listen::sides, muteSize, readMute, writeMute},
};

// The row of the query's property and its object in the snapshot, checked with the row's size
// rule; outSize is the size the property reads as.
OSStatus find(const PulsePropertyQuery& query, const Row*& outRow, const PulseDevice*& outDevice,
              std::uint32_t& outSize)
{
    std::span<const Row> rows;
    outDevice = nullptr;
    if (query.object == kAudioObjectSystemObject) {
        // The system rows do not look at the address in their size functions, so it has to be
        // checked here for all of them.
        if (!isGlobalMain(query.address)) return kAudioHardwareUnknownPropertyError;
        rows = kSystemRows;
    } else {
        outDevice = query.snapshot.device(query.object);
        // Comes before the selector lookup, so an unknown object answers with a bad object error
        // whatever property is asked of it.
        if (!outDevice) return kAudioHardwareBadObjectError;
        rows = kDeviceRows;
    }
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const Row& candidate) { return candidate.selector == query.address.mSelector; });
    if (row == rows.end()) return kAudioHardwareUnknownPropertyError;
    // Points into a static table and so stays valid after the call. It is set even when the size
    // rule then fails, so callers go by the status and not by the pointer.
    outRow = &*row;
    return row->size(Located{query, outDevice}, outSize);
}

}  // namespace

OSStatus PulseProperties::size(const PulsePropertyQuery& query, std::uint32_t& outSize)
{
    const Row* row = nullptr;
    const PulseDevice* device = nullptr;
    std::uint32_t bytes = 0;
    const OSStatus status = find(query, row, device, bytes);
    // On failure outSize keeps the value the caller had in it.
    if (status == noErr) outSize = bytes;
    return status;
}

OSStatus PulseProperties::isSettable(const PulsePropertyQuery& query, bool& outSettable)
{
    const Row* row = nullptr;
    const PulseDevice* device = nullptr;
    std::uint32_t bytes = 0;
    const OSStatus status = find(query, row, device, bytes);
    // Answered only where the property exists: the volume of a side the device lacks gives an
    // unknown property error, not false.
    if (status == noErr) outSettable = row->settable;
    return status;
}

OSStatus PulseProperties::read(const PulsePropertyQuery& query, const PulseProcessLookup& processes,
                               std::uint32_t& ioSize, void* outData)
{
    const Row* row = nullptr;
    const PulseDevice* device = nullptr;
    std::uint32_t bytes = 0;
    if (const OSStatus status = find(query, row, device, bytes); status != noErr) return status;
    // The size found above served only as the existence check. The caller's buffer size goes on to
    // the reader in ioSize.
    return row->read(Located{query, device}, processes, ioSize, outData);
}

OSStatus PulseProperties::write(const PulsePropertyQuery& query, std::uint32_t dataSize, const void* data,
                                PulseSideWrite& outWrite)
{
    const Row* row = nullptr;
    const PulseDevice* device = nullptr;
    std::uint32_t bytes = 0;
    if (const OSStatus status = find(query, row, device, bytes); status != noErr) return status;
    // Checked before the data, so writing a read-only property is an illegal operation even when
    // its size is wrong too.
    if (!row->settable || !row->write) return kAudioHardwareIllegalOperationError;
    // The writers copy a fixed number of bytes from data without looking at its size, so both an
    // exact match and a non-null pointer are required here.
    if (dataSize != bytes || !data) return kAudioHardwareBadPropertySizeError;
    return row->write(Located{query, device}, data, outWrite);
}

// A listener waits for a property that may come: a side's volume can be listened to while the
// device has no such side yet, as on the platform.
bool PulseProperties::canListen(const PulsePropertyQuery& query)
{
    std::span<const Row> rows;
    if (query.object == kAudioObjectSystemObject) {
        rows = kSystemRows;
    } else if (query.snapshot.device(query.object)) {
        rows = kDeviceRows;
    } else {
        return false;
    }
    // The row's size rule is deliberately not run: it would refuse a side that the device does not
    // have yet.
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const Row& candidate) { return candidate.selector == query.address.mSelector; });
    if (row == rows.end()) return false;
    // Only the scope counts from here on. The element is not examined, so any channel number is
    // accepted.
    switch (row->listen) {
    case Listen::global:
        return query.address.mScope == kAudioObjectPropertyScopeGlobal;
    case Listen::sides:
        return isSideScope(query.address.mScope);
    case Listen::never:
        return false;
    }
    // Reached only with a value outside the enumeration, as each named one returns above.
    return false;
}

}  // namespace ostrel::platform::pulse
