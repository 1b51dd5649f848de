/*
 * Routes each property call by the kind of object its ID encodes. Taps and aggregate devices go to
 * the PulseAudioCapture, process objects are refused, and the rest is answered by PulseProperties
 * from one snapshot of the server. A write works on the connection itself instead: it takes the
 * connection's lock, gets a confirmed picture, works out the change and sends it. Listeners are
 * kept in the session's registry, the same one PulseAudioCapture notifies when a device is lost.
 */
#include "platform/linux/pulse/PulseAudioHardware.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/linux/pulse/PulseObjectIds.hpp"
#include "platform/linux/pulse/PulseProperties.hpp"

namespace ostrel::platform {

using namespace pulse;

namespace {

bool isCaptureObject(AudioObjectID object)
{
    // An ID of no known kind equals neither value, so it falls through to the server path and is
    // judged there.
    const auto kind = kindOf(object);
    return kind == ObjectKind::tap || kind == ObjectKind::aggregateDevice;
}

// Process objects stand for a process in a translation only; they have no properties here.
bool isProcessObject(AudioObjectID object) { return kindOf(object) == ObjectKind::process; }

}  // namespace

PulseAudioHardware::PulseAudioHardware(PulseSession& session, PulseAudioCapture& capture)
    : session_(session), capture_(capture)
{
}

std::shared_ptr<const PulseSnapshot> PulseAudioHardware::snapshot()
{
    // Checked first, so that no picture is handed out while there is no connection.
    if (!session_.isConnected()) return nullptr;
    return session_.snapshot();
}

bool PulseAudioHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    std::uint32_t size = 0;
    // Any error counts as not having the property, so without a server every object but the
    // capture's own seems to have none.
    return getPropertyDataSize(object, address, 0, nullptr, size) == noErr;
}

OSStatus PulseAudioHardware::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                bool& outSettable)
{
    if (isCaptureObject(object)) {
        std::uint32_t size = 0;
        // The size query serves as the existence test; outSettable is written only when the
        // property is there.
        const OSStatus status = capture_.objectPropertySize(object, address, size);
        if (status == noErr) outSettable = false;
        return status;
    }
    if (isProcessObject(object)) return kAudioHardwareUnknownPropertyError;
    const auto current = snapshot();
    if (!current) return kAudioHardwareUnspecifiedError;
    return PulseProperties::isSettable({*current, object, address}, outSettable);
}

OSStatus PulseAudioHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 std::uint32_t qualifierSize, const void* qualifier,
                                                 std::uint32_t& outSize)
{
    if (isCaptureObject(object)) return capture_.objectPropertySize(object, address, outSize);
    if (isProcessObject(object)) return kAudioHardwareUnknownPropertyError;
    // The local shared pointer keeps the picture alive for the whole call, as the request below is
    // built on the object it points to.
    const auto current = snapshot();
    if (!current) return kAudioHardwareUnspecifiedError;
    return PulseProperties::size({*current, object, address, qualifierSize, qualifier}, outSize);
}

OSStatus PulseAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             std::uint32_t qualifierSize, const void* qualifier,
                                             std::uint32_t& ioSize, void* outData)
{
    if (isCaptureObject(object)) {
        std::uint32_t size = 0;
        if (const OSStatus status = capture_.objectPropertySize(object, address, size); status != noErr) {
            return status;
        }
        return capture_.readObjectProperty(object, address, ioSize, outData);
    }
    if (isProcessObject(object)) return kAudioHardwareUnknownPropertyError;
    const auto current = snapshot();
    if (!current) return kAudioHardwareUnspecifiedError;
    // Turning a process ID into an object depends on the processes running now, which the snapshot
    // does not hold, so the reader is given processObject for it.
    return PulseProperties::read({*current, object, address, qualifierSize, qualifier},
                                 [this](std::int32_t processID) { return processObject(processID); }, ioSize,
                                 outData);
}

OSStatus PulseAudioHardware::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             std::uint32_t, const void*, std::uint32_t dataSize, const void* data)
{
    if (isCaptureObject(object)) {
        std::uint32_t size = 0;
        const OSStatus status = capture_.objectPropertySize(object, address, size);
        // An existing property is read-only, which makes the write illegal; a missing object or
        // property keeps its own error.
        return status == noErr ? kAudioHardwareIllegalOperationError : status;
    }
    if (isProcessObject(object)) return kAudioHardwareUnknownPropertyError;
    if (!session_.isConnected()) return kAudioHardwareUnspecifiedError;
    PulseConnection& connection = session_.connection();
    // The connection's methods wait on a condition variable with this mutex, so it has to be held
    // around all the calls below. It is let go while they wait for the server.
    PulseConnection::Lock lock(connection);
    // A write starts from the side as the server has it now, asked rather than remembered, so
    // other channels keep theirs even when another client changed them a moment ago.
    connection.expireConfirmation();
    const auto current = connection.snapshot();
    if (!current) return kAudioHardwareUnspecifiedError;
    PulseSideWrite write;
    if (const OSStatus status = PulseProperties::write({*current, object, address}, dataSize, data, write);
        status != noErr) {
        return status;
    }
    // A set mute decides for the mute call; otherwise the volume is dereferenced, so
    // PulseProperties::write has to fill side and one of the two whenever it succeeds. Both calls
    // read the side back and return true only once the change shows, for a volume within 65536 /
    // 1000 = 65 steps per channel.
    const bool written = write.mute ? connection.setMute(*write.side, write.isSink, *write.mute)
                                    : connection.setVolume(*write.side, write.isSink, *write.volume);
    return written ? noErr : kAudioHardwareUnspecifiedError;
}

OSStatus PulseAudioHardware::addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                      SerialQueue& queue,
                                                      const AudioObjectPropertyListenerBlock& listener)
{
    if (!listener) return kAudioHardwareIllegalOperationError;
    bool listenable = false;
    // Asked without a snapshot, so a listener can be added to an aggregate device even when the
    // server is gone. Other objects need a connection.
    if (kindOf(object) == ObjectKind::aggregateDevice) {
        listenable = capture_.isObjectPropertyListenable(object, address);
    } else if (const auto current = snapshot()) {
        listenable = PulseProperties::canListen({*current, object, address});
    } else {
        return kAudioHardwareUnspecifiedError;
    }
    if (!listenable) return kAudioHardwareUnknownPropertyError;
    session_.listeners().add(object, address, queue, listener);
    return noErr;
}

OSStatus PulseAudioHardware::removePropertyListenerBlock(AudioObjectID object,
                                                         const AudioObjectPropertyAddress& address, SerialQueue& queue,
                                                         const AudioObjectPropertyListenerBlock& listener)
{
    // Neither the object nor the connection is checked, so a listener can still be removed after
    // its device or the server has gone.
    return session_.listeners().remove(object, address, queue, listener) ? noErr
                                                                          : kAudioHardwareIllegalOperationError;
}

AudioObjectID PulseAudioHardware::processObject(std::int32_t processID)
{
    // kill() takes 0 and negative numbers as process groups or as every process, so they would
    // pass the test below without naming one process. Signal 0 delivers nothing and only tests
    // that the process can be found.
    if (processID <= 0) return kAudioObjectUnknown;
    // One that belongs to someone else still exists.
    if (kill(processID, 0) != 0 && errno != EPERM) return kAudioObjectUnknown;
    // The process ID becomes the object's index, which createProcessTap reads back to exclude that
    // process. An ID that does not fit gives kAudioObjectUnknown.
    return objectID(ObjectKind::process, static_cast<std::uint32_t>(processID)).value_or(kAudioObjectUnknown);
}

}  // namespace ostrel::platform
