/*
 * Simulates audio hardware as a table of objects, each mapping property addresses to a value, a
 * settable flag and injected faults. Reads go through find, which never creates entries, while the
 * test-side setters go through slot, which does. Setting or removing a value, an accepted write,
 * and adding or removing a device end in notify, which queues the matching listeners on their own
 * queues. sent_ and handled_ count those deliveries so that a test can wait for them. One mutex
 * guards all this state, and the private helpers that touch it expect the caller to hold it.
 */
#include "platform/sim/SimAudioHardware.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "platform/PropertyData.hpp"

namespace ostrel::platform {

namespace {

constexpr AudioObjectPropertyAddress globalAddress(std::uint32_t selector)
{
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Only the element may be a wildcard, and only on the registered side: a wildcard registration
// hears changes of elements 0 and 1, one for element 0 hears just element 0. Selector and scope
// must be equal.
bool matches(const AudioObjectPropertyAddress& registered, const AudioObjectPropertyAddress& changed)
{
    return registered.mSelector == changed.mSelector && registered.mScope == changed.mScope &&
           (registered.mElement == changed.mElement || registered.mElement == kAudioObjectPropertyElementWildcard);
}

// The value a write carries, read in the shape of the property it goes to.
SimPropertyValue decode(const SimPropertyValue& shape, std::uint32_t dataSize, const void* data)
{
    // For strings, data points to a std::string object, not to characters, so the text is copied
    // from that object.
    if (std::holds_alternative<std::string>(shape)) return *static_cast<const std::string*>(data);
    if (std::holds_alternative<std::vector<AudioObjectID>>(shape)) {
        // sizeFits must have passed first, since nothing here checks dataSize again. Eight bytes
        // become two ids, zero bytes an empty list.
        std::vector<AudioObjectID> ids(dataSize / sizeof(AudioObjectID));
        std::memcpy(ids.data(), data, ids.size() * sizeof(AudioObjectID));
        return ids;
    }
    if (std::holds_alternative<float>(shape)) {
        float value = 0;
        std::memcpy(&value, data, sizeof value);
        return value;
    }
    std::uint32_t value = 0;
    std::memcpy(&value, data, sizeof value);
    return value;
}

// Guards decode against reading past the caller's data. A list takes any multiple of the id size,
// including zero, so 8 bytes fit and 6 do not; numbers need exactly 4.
bool sizeFits(const SimPropertyValue& shape, std::uint32_t dataSize)
{
    if (std::holds_alternative<std::string>(shape)) return dataSize == kStringSlotSize;
    if (std::holds_alternative<std::vector<AudioObjectID>>(shape)) return dataSize % sizeof(AudioObjectID) == 0;
    return dataSize == 4;
}

}  // namespace

SimAudioHardware::SimAudioHardware()
{
    Object& system = objects_[kAudioObjectSystemObject];
    system[keyOf(globalAddress(kAudioHardwarePropertyDevices))].value = std::vector<AudioObjectID>{};
    for (std::uint32_t selector : {kAudioHardwarePropertyDefaultOutputDevice, kAudioHardwarePropertyDefaultInputDevice,
                                   kAudioHardwarePropertyDefaultSystemOutputDevice}) {
        // The property exists with the unknown object as its value, so reading a default device
        // before a test sets one succeeds instead of failing as an unknown property.
        system[keyOf(globalAddress(selector))].value = kAudioObjectUnknown;
    }
    // Answered from the devices' UIDs; the stored value only makes the property exist.
    system[keyOf(globalAddress(kAudioHardwarePropertyTranslateUIDToDevice))].value = kAudioObjectUnknown;
}

SimAudioHardware::PropertyKey SimAudioHardware::keyOf(const AudioObjectPropertyAddress& address)
{
    return {address.mSelector, address.mScope, address.mElement};
}

AudioObjectID SimAudioHardware::addDevice(const SimDevice& device)
{
    std::lock_guard lock(mutex_);
    AudioObjectID id = device.id;
    // An unknown id asks for a free one. The counter skips ids already taken by explicitly
    // numbered devices: if it stands at 7 and 7 is in use, the device gets 8 and the counter moves
    // to 9.
    if (id == kAudioObjectUnknown) {
        while (objects_.contains(nextObject_)) ++nextObject_;
        id = nextObject_++;
    }
    Object& object = objects_[id];
    // Fields left unset create no property, so reading them answers with the unknown-property
    // error.
    if (device.name) object[keyOf(globalAddress(kAudioObjectPropertyName))].value = *device.name;
    if (device.uid) object[keyOf(globalAddress(kAudioDevicePropertyDeviceUID))].value = *device.uid;
    if (device.alive) object[keyOf(globalAddress(kAudioDevicePropertyDeviceIsAlive))].value = *device.alive;
    for (auto [scope, count] : {std::pair{kAudioObjectPropertyScopeOutput, device.outputStreams},
                                std::pair{kAudioObjectPropertyScopeInput, device.inputStreams}}) {
        std::vector<AudioObjectID> streams;
        for (std::uint32_t i = 0; i < count; ++i) {
            while (objects_.contains(nextObject_)) ++nextObject_;
            // Stream ids are only reserved by advancing the counter. No object is created for
            // them, so property calls on a stream id answer with the bad-object error unless a
            // test sets it up.
            streams.push_back(nextObject_++);
        }
        // The property is stored even for zero streams, so a device without inputs reports an
        // empty list of size 0 and not a missing property.
        object[keyOf({kAudioDevicePropertyStreams, scope, kAudioObjectPropertyElementMain})].value = std::move(streams);
    }
    // Extras come last, so they can override the name, UID, alive flag or streams set above.
    for (const SimDeviceProperty& extra : device.properties) {
        Property& property = object[keyOf(extra.address)];
        property.value = extra.value;
        property.settable = extra.settable;
    }
    deviceList().push_back(id);
    notify(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDevices));
    return id;
}

void SimAudioHardware::removeDevice(AudioObjectID device)
{
    std::lock_guard lock(mutex_);
    objects_.erase(device);
    // Listeners on the device go with it and hear nothing of the removal; only listeners on the
    // system object's device list are told. Deliveries already queued still run.
    std::erase_if(registrations_, [device](const Registration& registration) { return registration.object == device; });
    std::erase(deviceList(), device);
    changed_.notify_all();
    notify(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDevices));
}

// Sets the value from the hardware's side: settable flag and faults are ignored, nothing is logged
// as a write, and a missing object or property is created. Listeners are notified even when the
// value is unchanged.
void SimAudioHardware::setProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   SimPropertyValue value)
{
    std::lock_guard lock(mutex_);
    slot(object, address).value = std::move(value);
    notify(object, address);
}

void SimAudioHardware::removeProperty(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    std::lock_guard lock(mutex_);
    // Only the value goes. The settable flag and faults stay in the slot and apply again once a
    // value is set, while find treats the property as missing.
    slot(object, address).value.reset();
    notify(object, address);
}

void SimAudioHardware::setSettable(AudioObjectID object, const AudioObjectPropertyAddress& address, bool settable)
{
    std::lock_guard lock(mutex_);
    // On a property without a value this creates the slot but not the property: lookups still fail
    // until a value is set.
    slot(object, address).settable = settable;
}

void SimAudioHardware::setFaults(AudioObjectID object, const AudioObjectPropertyAddress& address, SimFaults faults)
{
    std::lock_guard lock(mutex_);
    // Replaces the whole set of faults, so passing a default set replaces those injected before.
    slot(object, address).faults = faults;
}

// Ignores injected faults, so a test can inspect the stored value while clients are refused it.
std::optional<SimPropertyValue> SimAudioHardware::property(AudioObjectID object,
                                                          const AudioObjectPropertyAddress& address) const
{
    std::lock_guard lock(mutex_);
    OSStatus status = noErr;
    const Property* found = find(object, address, status);
    if (!found) return std::nullopt;
    return found->value;
}

std::vector<SimWrite> SimAudioHardware::writes() const
{
    std::lock_guard lock(mutex_);
    return writes_;
}

// The observer runs inside setPropertyData with the mutex held, after the write is logged and
// before the value is stored. Other threads' calls wait until it returns.
void SimAudioHardware::onWrite(std::function<void(const SimWrite&)> observer)
{
    std::lock_guard lock(mutex_);
    writeObserver_ = std::move(observer);
}

std::size_t SimAudioHardware::listenerCount() const
{
    std::lock_guard lock(mutex_);
    return registrations_.size();
}

bool SimAudioHardware::waitForListeners(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // addPropertyListenerBlock signals each new registration. The count is a minimum and includes
    // registrations made before the call, so waiting for one returns at once if one exists.
    return changed_.wait_for(lock, timeout, [&] { return registrations_.size() >= count; });
}

// Returns at once when nothing is pending and has no timeout. Calling it from a listener's serial
// queue would hang if a delivery is waiting there, because that delivery could not run.
void SimAudioHardware::waitForDeliveries() const
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return handled_ == sent_; });
}

bool SimAudioHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    std::lock_guard lock(mutex_);
    OSStatus status = noErr;
    const Property* found = find(object, address, status);
    // A hidden property denies its existence only here; size and data calls still answer for it.
    return found && !found->faults.hidden;
}

OSStatus SimAudioHardware::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              bool& outSettable)
{
    std::lock_guard lock(mutex_);
    OSStatus status = noErr;
    const Property* found = find(object, address, status);
    if (!found) return status;
    if (found->faults.settableFails) return kAudioHardwareUnspecifiedError;
    outSettable = found->settable;
    return noErr;
}

OSStatus SimAudioHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               std::uint32_t, const void*, std::uint32_t& outSize)
{
    std::lock_guard lock(mutex_);
    OSStatus status = noErr;
    const Property* found = find(object, address, status);
    if (!found) return status;
    if (found->faults.sizeFails) return kAudioHardwareUnspecifiedError;
    // For a string this is the size of the slot that receives it, not the length of the text.
    outSize = sizeOf(*found->value);
    return noErr;
}

OSStatus SimAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& ioSize,
                                           void* outData)
{
    std::lock_guard lock(mutex_);
    OSStatus status = noErr;
    const Property* found = find(object, address, status);
    if (!found) return status;
    if (found->faults.readFails) return kAudioHardwareUnspecifiedError;
    // Translation depends on the qualifier, so it is computed for each call and the stored
    // placeholder is never returned. Injected read faults have already been applied.
    if (object == kAudioObjectSystemObject && address.mSelector == kAudioHardwarePropertyTranslateUIDToDevice) {
        return translateUID(qualifierSize, qualifier, ioSize, outData);
    }
    return std::visit(
        [&](const auto& value) {
            using Value = std::decay_t<decltype(value)>;
            // Each alternative of the variant is written in its own shape; floats and 32-bit
            // integers share the last branch.
            if constexpr (std::is_same_v<Value, std::string>) {
                return writePropertyString(value, ioSize, outData);
            } else if constexpr (std::is_same_v<Value, std::vector<AudioObjectID>>) {
                return writePropertyIDs(value, ioSize, outData);
            } else {
                return writePropertyValue(value, ioSize, outData);
            }
        },
        *found->value);
}

OSStatus SimAudioHardware::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           std::uint32_t, const void*, std::uint32_t dataSize, const void* data)
{
    std::lock_guard lock(mutex_);
    OSStatus status = noErr;
    // find is const because const readers share it. The table itself is not const here, so writing
    // through the pointer is allowed.
    Property* found = const_cast<Property*>(find(object, address, status));
    // A write to a missing property is read as a 32-bit number so that the log can still show it.
    // Four bytes are logged as that number; 8 bytes do not fit and are logged as an empty id list.
    SimPropertyValue shape = found ? *found->value : SimPropertyValue{std::uint32_t(0)};
    bool readable = data && sizeFits(shape, dataSize);
    SimPropertyValue value = readable ? decode(shape, dataSize, data) : SimPropertyValue{std::vector<AudioObjectID>{}};
    if (found) {
        // The order decides which error wins: a read-only property refuses before the size is
        // judged, and the injected fault applies only to a write that would otherwise succeed. For
        // a missing property, status already holds the error from find.
        if (!found->settable) status = kAudioHardwareIllegalOperationError;
        else if (!readable) status = kAudioHardwareBadPropertySizeError;
        else if (found->faults.writeFails) status = kAudioHardwareUnspecifiedError;
    }
    // Refused writes are logged too, with their status. The value is copied because an accepted
    // write moves it into the property below.
    writes_.push_back({object, address, value, status});
    if (writeObserver_) writeObserver_(writes_.back());
    if (status != noErr) return status;
    found->value = std::move(value);
    notify(object, address);
    return noErr;
}

OSStatus SimAudioHardware::addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                    SerialQueue& queue,
                                                    const AudioObjectPropertyListenerBlock& listener)
{
    std::lock_guard lock(mutex_);
    auto found = objects_.find(object);
    if (found == objects_.end()) return kAudioHardwareBadObjectError;
    if (!listener) return kAudioHardwareIllegalOperationError;
    // The property need not exist yet, so a client can listen for one that appears later. The slot
    // is looked up only for its fault, which counts even without a value.
    auto property = found->second.find(keyOf(address));
    if (property != found->second.end() && property->second.faults.listenFails) return kAudioHardwareUnspecifiedError;
    // The queue is kept by address and must outlive the registration. Registering the same
    // listener twice makes two entries, and a change then calls it twice.
    registrations_.push_back({object, address, &queue, listener});
    changed_.notify_all();
    return noErr;
}

OSStatus SimAudioHardware::removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                       SerialQueue& queue,
                                                       const AudioObjectPropertyListenerBlock& listener)
{
    std::lock_guard lock(mutex_);
    if (!objects_.contains(object)) return kAudioHardwareBadObjectError;
    // The address, queue and listener must equal those of the registration; a wildcard element is
    // compared literally here. One call removes one entry, so a listener added twice must be
    // removed twice.
    auto found = std::find_if(registrations_.begin(), registrations_.end(), [&](const Registration& registration) {
        return registration.object == object && registration.address == address && registration.queue == &queue &&
               registration.listener == listener;
    });
    if (found == registrations_.end()) return kAudioHardwareUnknownPropertyError;
    registrations_.erase(found);
    changed_.notify_all();
    return noErr;
}

// Tells a missing object from a missing property through status, which is left alone on success;
// callers therefore start it at noErr. The pointer may be used only while the mutex is held.
const SimAudioHardware::Property* SimAudioHardware::find(AudioObjectID object,
                                                         const AudioObjectPropertyAddress& address,
                                                         OSStatus& status) const
{
    auto foundObject = objects_.find(object);
    if (foundObject == objects_.end()) {
        status = kAudioHardwareBadObjectError;
        return nullptr;
    }
    auto found = foundObject->second.find(keyOf(address));
    // A slot may exist just to hold faults or a settable flag; without a value it counts as no
    // property.
    if (found == foundObject->second.end() || !found->second.value) {
        status = kAudioHardwareUnknownPropertyError;
        return nullptr;
    }
    return &found->second;
}

// Creates the object and the property when absent, so it belongs to the setters. A lookup through
// it would make unknown objects exist.
SimAudioHardware::Property& SimAudioHardware::slot(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    return objects_[object][keyOf(address)];
}

std::uint32_t SimAudioHardware::sizeOf(const SimPropertyValue& value) const
{
    if (std::holds_alternative<std::string>(value)) return kStringSlotSize;
    if (const auto* ids = std::get_if<std::vector<AudioObjectID>>(&value)) {
        // Three ids give 12 bytes.
        return std::uint32_t(ids->size() * sizeof(AudioObjectID));
    }
    return 4;
}

OSStatus SimAudioHardware::translateUID(std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& ioSize,
                                        void* outData) const
{
    const std::string* uid = qualifierString(qualifierSize, qualifier);
    if (!uid) return kAudioHardwareBadPropertySizeError;
    AudioObjectID device = kAudioObjectUnknown;
    const auto* listed = std::get_if<std::vector<AudioObjectID>>(
        &*objects_.at(kAudioObjectSystemObject).at(keyOf(globalAddress(kAudioHardwarePropertyDevices))).value);
    // Only listed devices are searched, in list order, so the first of two devices with the same
    // UID wins.
    for (AudioObjectID candidate : listed ? *listed : std::vector<AudioObjectID>{}) {
        auto object = objects_.find(candidate);
        // A test can set the device list directly, so it may name ids that have no object; these
        // are skipped.
        if (object == objects_.end()) continue;
        auto property = object->second.find(keyOf(globalAddress(kAudioDevicePropertyDeviceUID)));
        if (property == object->second.end() || !property->second.value) continue;
        if (const auto* text = std::get_if<std::string>(&*property->second.value); text && *text == *uid) {
            device = candidate;
            break;
        }
    }
    // An unknown UID is not an error: the answer is the unknown object.
    return writePropertyValue(device, ioSize, outData);
}

std::vector<AudioObjectID>& SimAudioHardware::deviceList()
{
    std::optional<SimPropertyValue>& list = slot(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDevices)).value;
    // A test may have removed the list or given it another type. It then restarts empty, so that
    // adding or removing a device still works on a list.
    if (!list || !std::holds_alternative<std::vector<AudioObjectID>>(*list)) list = std::vector<AudioObjectID>{};
    return std::get<std::vector<AudioObjectID>>(*list);
}

void SimAudioHardware::notify(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    for (const Registration& registration : registrations_) {
        if (registration.object != object || !matches(registration.address, address)) continue;
        // Counted before the block is queued and with the mutex held, so waitForDeliveries cannot
        // miss a delivery that is on its way.
        ++sent_;
        // The block holds its own copy of the listener, so removing the registration does not
        // invalidate a queued call. The listener runs before the mutex is taken, which lets it
        // read properties of this object. The block also uses this object, which must outlive it.
        registration.queue->async([this, listener = registration.listener] {
            (*listener)();
            {
                std::lock_guard lock(mutex_);
                ++handled_;
            }
            changed_.notify_all();
        });
    }
}

}  // namespace ostrel::platform
