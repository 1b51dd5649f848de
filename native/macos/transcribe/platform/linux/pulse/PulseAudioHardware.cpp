#include "platform/linux/pulse/PulseAudioHardware.hpp"

#include <pulse/volume.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "platform/linux/pulse/PulseConnection.hpp"
#include "platform/linux/pulse/PulseListenerRegistry.hpp"
#include "platform/linux/pulse/PulseObjectIds.hpp"
#include "platform/linux/pulse/PulseSnapshot.hpp"
#include "platform/linux/pulse/PulseTapCapture.hpp"

namespace ostrel::platform {

using namespace pulse;

namespace {

constexpr std::uint32_t kFlagSize = 4;
constexpr std::uint32_t kObjectIDSize = sizeof(AudioObjectID);

std::string freshUID()
{
    std::random_device random;
    std::uint8_t bytes[16];
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    char digits[3];
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        text += digits;
    }
    return text;
}

float scalarOf(pa_volume_t volume) { return static_cast<float>(volume) / static_cast<float>(PA_VOLUME_NORM); }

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

template <typename Value>
OSStatus put(const Value& value, std::uint32_t& ioSize, void* outData)
{
    if (ioSize < sizeof(Value) || !outData) return kAudioHardwareBadPropertySizeError;
    std::memcpy(outData, &value, sizeof(Value));
    ioSize = sizeof(Value);
    return noErr;
}

OSStatus putString(const std::string& value, std::uint32_t& ioSize, void* outData)
{
    if (ioSize < kStringSlotSize || !outData) return kAudioHardwareBadPropertySizeError;
    *static_cast<std::string*>(outData) = value;
    ioSize = kStringSlotSize;
    return noErr;
}

// What a property is: how many bytes it reads as and whether it can be written.
struct PropertyShape {
    std::uint32_t size = 0;
    bool settable = false;
};

}  // namespace

class PulseAudioHardware::Impl {
public:
    Impl();
    ~Impl();

    OSStatus shape(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                   const void* qualifier, PropertyShape& outShape);
    OSStatus read(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                  const void* qualifier, std::uint32_t& ioSize, void* outData);
    OSStatus write(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t dataSize,
                   const void* data);
    bool canListen(AudioObjectID object, const AudioObjectPropertyAddress& address);

    OSStatus createTap(const TapDescription& description, AudioObjectID& outTap);
    OSStatus destroyTap(AudioObjectID tap);
    OSStatus createAggregate(const PropertyListDictionary& description, AudioObjectID& outDevice);
    OSStatus destroyAggregate(AudioObjectID device);
    OSStatus createProc(AudioDeviceIOProcID& outProcID, AudioObjectID device, SerialQueue& queue,
                        AudioDeviceIOBlock block);
    OSStatus start(AudioObjectID device, AudioDeviceIOProcID procID);
    OSStatus stop(AudioObjectID device, AudioDeviceIOProcID procID);
    OSStatus destroyProc(AudioObjectID device, AudioDeviceIOProcID procID);

    bool connected();
    PulseListenerRegistry listeners;

private:
    struct Tap {
        std::string uid;
        PulseTapSource source;
    };
    struct Aggregate {
        std::string uid;
        std::string name;
        AudioObjectID tap = 0;
    };
    struct IOProc {
        AudioObjectID device = 0;
        SerialQueue* queue = nullptr;
        AudioDeviceIOBlock block;
        std::shared_ptr<PulseTapCapture> capture;
    };

    std::shared_ptr<const PulseSnapshot> snapshot();
    OSStatus deviceShape(const PulseSnapshot& snapshot, const PulseDevice& device,
                         const AudioObjectPropertyAddress& address, PropertyShape& outShape);
    OSStatus readDevice(const PulseSnapshot& snapshot, const PulseDevice& device,
                        const AudioObjectPropertyAddress& address, std::uint32_t& ioSize, void* outData);
    std::optional<AudioObjectID> processObject(std::int32_t processID);
    void wake();
    void followEvents();
    std::shared_ptr<PulseTapCapture> takeCapture(AudioDeviceIOProcID procID);

    std::mutex eventMutex_;
    std::condition_variable eventWake_;
    bool eventsPending_ = false;
    bool closing_ = false;

    PulseConnection connection_;
    std::shared_ptr<const PulseSnapshot> lastSeen_;
    std::thread eventThread_;

    std::mutex objectsMutex_;
    std::uint32_t nextTap_ = 0;
    std::uint32_t nextAggregate_ = 0;
    AudioDeviceIOProcID nextProc_ = 1;
    std::map<AudioObjectID, Tap> taps_;
    std::map<AudioObjectID, Aggregate> aggregates_;
    std::map<AudioDeviceIOProcID, IOProc> procs_;
};

PulseAudioHardware::Impl::Impl() : connection_([this] { wake(); })
{
    if (!connected()) return;
    lastSeen_ = snapshot();
    eventThread_ = std::thread([this] { followEvents(); });
}

PulseAudioHardware::Impl::~Impl()
{
    {
        std::lock_guard lock(eventMutex_);
        closing_ = true;
    }
    eventWake_.notify_all();
    if (eventThread_.joinable()) eventThread_.join();
    std::vector<std::shared_ptr<PulseTapCapture>> running;
    {
        std::lock_guard lock(objectsMutex_);
        for (auto& [id, proc] : procs_) {
            if (proc.capture) running.push_back(std::move(proc.capture));
        }
    }
    for (const auto& capture : running) capture->stop();
}

bool PulseAudioHardware::Impl::connected()
{
    PulseConnection::Lock lock(connection_);
    return connection_.isReady();
}

std::shared_ptr<const PulseSnapshot> PulseAudioHardware::Impl::snapshot()
{
    PulseConnection::Lock lock(connection_);
    return connection_.snapshot();
}

// Runs on the main-loop thread: only note that something happened.
void PulseAudioHardware::Impl::wake()
{
    {
        std::lock_guard lock(eventMutex_);
        eventsPending_ = true;
    }
    eventWake_.notify_one();
}

// Every burst of server events is turned into the property changes it made, by comparing the
// server's picture before and after; this is also where the excluding captures follow the
// playback streams coming and going.
void PulseAudioHardware::Impl::followEvents()
{
    for (;;) {
        {
            std::unique_lock lock(eventMutex_);
            eventWake_.wait(lock, [this] { return eventsPending_ || closing_; });
            if (closing_) return;
            eventsPending_ = false;
        }
        const auto current = snapshot();
        if (current) {
            if (lastSeen_) listeners.notify(changesBetween(*lastSeen_, *current));
            lastSeen_ = current;
        }
        std::vector<std::shared_ptr<PulseTapCapture>> running;
        {
            std::lock_guard lock(objectsMutex_);
            for (const auto& [id, proc] : procs_) {
                if (proc.capture) running.push_back(proc.capture);
            }
        }
        for (const auto& capture : running) capture->resync();
    }
}

std::optional<AudioObjectID> PulseAudioHardware::Impl::processObject(std::int32_t processID)
{
    if (processID <= 0) return std::nullopt;
    std::optional<std::vector<PulseSinkInput>> inputs;
    {
        PulseConnection::Lock lock(connection_);
        inputs = connection_.sinkInputs();
    }
    if (!inputs) return std::nullopt;
    const bool plays = std::any_of(inputs->begin(), inputs->end(),
                                   [&](const PulseSinkInput& input) { return input.processID == processID; });
    if (!plays) return AudioObjectID{kAudioObjectUnknown};
    return objectID(ObjectKind::process, static_cast<std::uint32_t>(processID)).value_or(kAudioObjectUnknown);
}

OSStatus PulseAudioHardware::Impl::shape(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         std::uint32_t qualifierSize, const void* qualifier,
                                         PropertyShape& outShape)
{
    if (object == kAudioObjectSystemObject) {
        if (!connected()) return kAudioHardwareUnspecifiedError;
        if (address.mScope != kAudioObjectPropertyScopeGlobal || address.mElement != kAudioObjectPropertyElementMain) {
            return kAudioHardwareUnknownPropertyError;
        }
        switch (address.mSelector) {
        case kAudioHardwarePropertyDevices: {
            const auto current = snapshot();
            if (!current) return kAudioHardwareUnspecifiedError;
            outShape = {static_cast<std::uint32_t>(current->devices.size() * kObjectIDSize), false};
            return noErr;
        }
        case kAudioHardwarePropertyDefaultOutputDevice:
        case kAudioHardwarePropertyDefaultInputDevice:
        case kAudioHardwarePropertyDefaultSystemOutputDevice:
            outShape = {kObjectIDSize, false};
            return noErr;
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
    const auto kind = kindOf(object);
    if (!kind) return kAudioHardwareBadObjectError;
    switch (*kind) {
    case ObjectKind::card:
    case ObjectKind::sink:
    case ObjectKind::source: {
        const auto current = snapshot();
        if (!current) return kAudioHardwareUnspecifiedError;
        const PulseDevice* device = current->device(object);
        if (!device) return kAudioHardwareBadObjectError;
        return deviceShape(*current, *device, address, outShape);
    }
    case ObjectKind::tap: {
        std::lock_guard lock(objectsMutex_);
        if (!taps_.contains(object)) return kAudioHardwareBadObjectError;
        if (address.mScope != kAudioObjectPropertyScopeGlobal || address.mElement != kAudioObjectPropertyElementMain) {
            return kAudioHardwareUnknownPropertyError;
        }
        if (address.mSelector == kAudioTapPropertyFormat) {
            outShape = {sizeof(AudioStreamBasicDescription), false};
            return noErr;
        }
        if (address.mSelector == kAudioTapPropertyUID) {
            outShape = {kStringSlotSize, false};
            return noErr;
        }
        return kAudioHardwareUnknownPropertyError;
    }
    case ObjectKind::aggregateDevice: {
        std::lock_guard lock(objectsMutex_);
        if (!aggregates_.contains(object)) return kAudioHardwareBadObjectError;
        const bool named =
            address.mSelector == kAudioObjectPropertyName || address.mSelector == kAudioDevicePropertyDeviceUID;
        if (!named || address.mScope != kAudioObjectPropertyScopeGlobal ||
            address.mElement != kAudioObjectPropertyElementMain) {
            return kAudioHardwareUnknownPropertyError;
        }
        outShape = {kStringSlotSize, false};
        return noErr;
    }
    case ObjectKind::process:
        return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareBadObjectError;
}

OSStatus PulseAudioHardware::Impl::deviceShape(const PulseSnapshot& snapshot, const PulseDevice& device,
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

OSStatus PulseAudioHardware::Impl::read(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& ioSize,
                                        void* outData)
{
    PropertyShape property;
    if (const OSStatus status = shape(object, address, qualifierSize, qualifier, property); status != noErr) {
        return status;
    }
    if (object == kAudioObjectSystemObject) {
        switch (address.mSelector) {
        case kAudioHardwarePropertyTranslatePIDToProcessObject: {
            if (!qualifier) return kAudioHardwareBadPropertySizeError;
            std::int32_t processID = 0;
            std::memcpy(&processID, qualifier, sizeof processID);
            const auto process = processObject(processID);
            return put(process.value_or(kAudioObjectUnknown), ioSize, outData);
        }
        case kAudioHardwarePropertyTranslateUIDToDevice: {
            if (!qualifier) return kAudioHardwareBadPropertySizeError;
            const auto current = snapshot();
            if (!current) return kAudioHardwareUnspecifiedError;
            const PulseDevice* device = current->deviceWithUID(*static_cast<const std::string*>(qualifier));
            return put(device ? device->id : kAudioObjectUnknown, ioSize, outData);
        }
        default:
            break;
        }
        const auto current = snapshot();
        if (!current) return kAudioHardwareUnspecifiedError;
        switch (address.mSelector) {
        case kAudioHardwarePropertyDevices: {
            if (!outData) return kAudioHardwareBadPropertySizeError;
            const std::size_t count = std::min<std::size_t>(ioSize / kObjectIDSize, current->devices.size());
            auto* ids = static_cast<std::uint8_t*>(outData);
            for (std::size_t i = 0; i < count; ++i) {
                std::memcpy(ids + i * kObjectIDSize, &current->devices[i].id, kObjectIDSize);
            }
            ioSize = static_cast<std::uint32_t>(count * kObjectIDSize);
            return noErr;
        }
        case kAudioHardwarePropertyDefaultOutputDevice:
        case kAudioHardwarePropertyDefaultSystemOutputDevice:
            return put(current->defaultOutputDevice(), ioSize, outData);
        case kAudioHardwarePropertyDefaultInputDevice:
            return put(current->defaultInputDevice(), ioSize, outData);
        default:
            return kAudioHardwareUnknownPropertyError;
        }
    }
    switch (*kindOf(object)) {
    case ObjectKind::tap: {
        std::lock_guard lock(objectsMutex_);
        const Tap& tap = taps_.at(object);
        if (address.mSelector == kAudioTapPropertyUID) return putString(tap.uid, ioSize, outData);
        AudioStreamBasicDescription format;
        format.mSampleRate = tap.source.rate;
        format.mFormatID = kAudioFormatLinearPCM;
        format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
        format.mBytesPerPacket = sizeof(float);
        format.mFramesPerPacket = 1;
        format.mBytesPerFrame = sizeof(float);
        format.mChannelsPerFrame = 1;
        format.mBitsPerChannel = 32;
        return put(format, ioSize, outData);
    }
    case ObjectKind::aggregateDevice: {
        std::lock_guard lock(objectsMutex_);
        const Aggregate& aggregate = aggregates_.at(object);
        return putString(address.mSelector == kAudioObjectPropertyName ? aggregate.name : aggregate.uid, ioSize,
                         outData);
    }
    default: {
        const auto current = snapshot();
        if (!current) return kAudioHardwareUnspecifiedError;
        const PulseDevice* device = current->device(object);
        if (!device) return kAudioHardwareBadObjectError;
        return readDevice(*current, *device, address, ioSize, outData);
    }
    }
}

OSStatus PulseAudioHardware::Impl::readDevice(const PulseSnapshot& snapshot, const PulseDevice& device,
                                              const AudioObjectPropertyAddress& address, std::uint32_t& ioSize,
                                              void* outData)
{
    switch (address.mSelector) {
    case kAudioObjectPropertyName:
        return putString(device.name, ioSize, outData);
    case kAudioDevicePropertyDeviceUID:
        return putString(device.uid, ioSize, outData);
    case kAudioDevicePropertyDeviceIsAlive:
        return put(std::uint32_t{1}, ioSize, outData);
    case kAudioDevicePropertyVolumeScalar: {
        const PulseSide* side = snapshot.side(device, address.mScope);
        const pa_volume_t level = address.mElement == kAudioObjectPropertyElementMain
                                      ? pa_cvolume_max(&side->volume)
                                      : side->volume.values[address.mElement - 1];
        return put(scalarOf(level), ioSize, outData);
    }
    case kAudioDevicePropertyMute:
        return put(std::uint32_t{snapshot.side(device, address.mScope)->mute ? 1u : 0u}, ioSize, outData);
    default:
        // The streams are known by their count only.
        return kAudioHardwareUnsupportedOperationError;
    }
}

OSStatus PulseAudioHardware::Impl::write(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         std::uint32_t dataSize, const void* data)
{
    PropertyShape property;
    if (const OSStatus status = shape(object, address, 0, nullptr, property); status != noErr) return status;
    if (!property.settable) return kAudioHardwareIllegalOperationError;
    if (dataSize != property.size || !data) return kAudioHardwareBadPropertySizeError;
    PulseConnection::Lock lock(connection_);
    // Volume writes start from the side as the server has it now, so other channels keep theirs.
    const auto current = connection_.snapshot();
    if (!current) return kAudioHardwareUnspecifiedError;
    const PulseDevice* device = current->device(object);
    const PulseSide* side = device ? current->side(*device, address.mScope) : nullptr;
    if (!side) return kAudioHardwareBadObjectError;
    const bool isSink = address.mScope == kAudioObjectPropertyScopeOutput;
    if (address.mSelector == kAudioDevicePropertyMute) {
        std::uint32_t mute = 0;
        std::memcpy(&mute, data, sizeof mute);
        return connection_.setMute(*side, isSink, mute != 0) ? noErr : kAudioHardwareUnspecifiedError;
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
    return connection_.setVolume(*side, isSink, volume) ? noErr : kAudioHardwareUnspecifiedError;
}

bool PulseAudioHardware::Impl::canListen(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    if (object == kAudioObjectSystemObject) {
        switch (address.mSelector) {
        case kAudioHardwarePropertyDevices:
        case kAudioHardwarePropertyDefaultOutputDevice:
        case kAudioHardwarePropertyDefaultInputDevice:
        case kAudioHardwarePropertyDefaultSystemOutputDevice:
            return connected();
        default:
            return false;
        }
    }
    const auto current = snapshot();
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

OSStatus PulseAudioHardware::Impl::createTap(const TapDescription& description, AudioObjectID& outTap)
{
    const auto current = snapshot();
    if (!current) return kAudioHardwareUnspecifiedError;
    const PulseSide* sink = current->defaultSink();
    if (!sink || sink->rate == 0) return kAudioHardwareBadDeviceError;
    Tap tap{freshUID(), {sink->monitorSource, sink->rate, {}}};
    for (const AudioObjectID process : description.excludedProcesses) {
        if (kindOf(process) != ObjectKind::process) return kAudioHardwareBadObjectError;
        tap.source.excludedProcessIDs.insert(static_cast<std::int32_t>(indexOf(process)));
    }
    std::lock_guard lock(objectsMutex_);
    const auto id = objectID(ObjectKind::tap, nextTap_);
    if (!id) return kAudioHardwareUnspecifiedError;
    ++nextTap_;
    taps_.emplace(*id, std::move(tap));
    outTap = *id;
    return noErr;
}

OSStatus PulseAudioHardware::Impl::destroyTap(AudioObjectID tap)
{
    std::lock_guard lock(objectsMutex_);
    return taps_.erase(tap) ? noErr : kAudioHardwareBadObjectError;
}

OSStatus PulseAudioHardware::Impl::createAggregate(const PropertyListDictionary& description,
                                                   AudioObjectID& outDevice)
{
    const auto text = [](const PropertyListDictionary& dictionary, const char* key) {
        const PropertyListValue* value = find(dictionary, key);
        const auto* string = value ? std::get_if<std::string>(&value->value) : nullptr;
        return string ? std::optional<std::string>(*string) : std::nullopt;
    };
    const PropertyListValue* taps = find(description, "taps");
    const auto* list = taps ? std::get_if<PropertyListArray>(&taps->value) : nullptr;
    // Only a device that carries exactly one tap can be started here.
    if (!list || list->empty()) return kAudioHardwareIllegalOperationError;
    if (list->size() > 1) return kAudioHardwareUnsupportedOperationError;
    const auto* entry = std::get_if<PropertyListDictionary>(&list->front().value);
    const auto tapUID = entry ? text(*entry, "uid") : std::nullopt;
    if (!tapUID) return kAudioHardwareIllegalOperationError;
    std::lock_guard lock(objectsMutex_);
    const auto tap = std::find_if(taps_.begin(), taps_.end(), [&](const auto& item) { return item.second.uid == *tapUID; });
    if (tap == taps_.end()) return kAudioHardwareBadObjectError;
    const auto id = objectID(ObjectKind::aggregateDevice, nextAggregate_);
    if (!id) return kAudioHardwareUnspecifiedError;
    ++nextAggregate_;
    aggregates_.emplace(*id, Aggregate{text(description, "uid").value_or(""), text(description, "name").value_or(""),
                                       tap->first});
    outDevice = *id;
    return noErr;
}

OSStatus PulseAudioHardware::Impl::destroyAggregate(AudioObjectID device)
{
    std::vector<std::shared_ptr<PulseTapCapture>> running;
    {
        std::lock_guard lock(objectsMutex_);
        if (!aggregates_.erase(device)) return kAudioHardwareBadObjectError;
        for (auto proc = procs_.begin(); proc != procs_.end();) {
            if (proc->second.device == device) {
                if (proc->second.capture) running.push_back(std::move(proc->second.capture));
                proc = procs_.erase(proc);
            } else {
                ++proc;
            }
        }
    }
    for (const auto& capture : running) capture->stop();
    return noErr;
}

OSStatus PulseAudioHardware::Impl::createProc(AudioDeviceIOProcID& outProcID, AudioObjectID device,
                                              SerialQueue& queue, AudioDeviceIOBlock block)
{
    if (!block) return kAudioHardwareIllegalOperationError;
    std::lock_guard lock(objectsMutex_);
    if (!aggregates_.contains(device)) {
        return kindOf(device) ? kAudioHardwareUnsupportedOperationError : kAudioHardwareBadDeviceError;
    }
    const AudioDeviceIOProcID id = nextProc_++;
    procs_.emplace(id, IOProc{device, &queue, std::move(block), nullptr});
    outProcID = id;
    return noErr;
}

OSStatus PulseAudioHardware::Impl::start(AudioObjectID device, AudioDeviceIOProcID procID)
{
    std::shared_ptr<PulseTapCapture> capture;
    {
        std::lock_guard lock(objectsMutex_);
        const auto proc = procs_.find(procID);
        if (proc == procs_.end() || proc->second.device != device) return kAudioHardwareBadObjectError;
        if (proc->second.capture) return noErr;
        const auto tap = taps_.find(aggregates_.at(device).tap);
        if (tap == taps_.end()) return kAudioHardwareBadObjectError;
        capture = std::make_shared<PulseTapCapture>(connection_, tap->second.source, *proc->second.queue,
                                                    proc->second.block, [this] { wake(); });
        proc->second.capture = capture;
    }
    if (capture->start()) return noErr;
    takeCapture(procID);
    return kAudioHardwareUnspecifiedError;
}

std::shared_ptr<PulseTapCapture> PulseAudioHardware::Impl::takeCapture(AudioDeviceIOProcID procID)
{
    std::lock_guard lock(objectsMutex_);
    const auto proc = procs_.find(procID);
    if (proc == procs_.end()) return nullptr;
    return std::move(proc->second.capture);
}

OSStatus PulseAudioHardware::Impl::stop(AudioObjectID device, AudioDeviceIOProcID procID)
{
    {
        std::lock_guard lock(objectsMutex_);
        const auto proc = procs_.find(procID);
        if (proc == procs_.end() || proc->second.device != device) return kAudioHardwareBadObjectError;
    }
    if (const auto capture = takeCapture(procID)) capture->stop();
    return noErr;
}

OSStatus PulseAudioHardware::Impl::destroyProc(AudioObjectID device, AudioDeviceIOProcID procID)
{
    const OSStatus status = stop(device, procID);
    if (status != noErr) return status;
    std::lock_guard lock(objectsMutex_);
    procs_.erase(procID);
    return noErr;
}

PulseAudioHardware::PulseAudioHardware() = default;

PulseAudioHardware::Impl& PulseAudioHardware::impl() const
{
    std::call_once(connectOnce_, [this] { impl_ = std::make_unique<Impl>(); });
    return *impl_;
}

PulseAudioHardware::~PulseAudioHardware() = default;

bool PulseAudioHardware::isConnected() const { return impl().connected(); }

bool PulseAudioHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    PropertyShape property;
    return impl().shape(object, address, 0, nullptr, property) == noErr;
}

OSStatus PulseAudioHardware::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                bool& outSettable)
{
    PropertyShape property;
    const OSStatus status = impl().shape(object, address, 0, nullptr, property);
    if (status == noErr) outSettable = property.settable;
    return status;
}

OSStatus PulseAudioHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 std::uint32_t qualifierSize, const void* qualifier,
                                                 std::uint32_t& outSize)
{
    PropertyShape property;
    const OSStatus status = impl().shape(object, address, qualifierSize, qualifier, property);
    if (status == noErr) outSize = property.size;
    return status;
}

OSStatus PulseAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             std::uint32_t qualifierSize, const void* qualifier,
                                             std::uint32_t& ioSize, void* outData)
{
    return impl().read(object, address, qualifierSize, qualifier, ioSize, outData);
}

OSStatus PulseAudioHardware::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             std::uint32_t, const void*, std::uint32_t dataSize, const void* data)
{
    return impl().write(object, address, dataSize, data);
}

OSStatus PulseAudioHardware::addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                      SerialQueue& queue,
                                                      const AudioObjectPropertyListenerBlock& listener)
{
    if (!listener) return kAudioHardwareIllegalOperationError;
    if (!impl().canListen(object, address)) {
        return impl().connected() ? kAudioHardwareUnknownPropertyError : kAudioHardwareUnspecifiedError;
    }
    impl().listeners.add(object, address, queue, listener);
    return noErr;
}

OSStatus PulseAudioHardware::removePropertyListenerBlock(AudioObjectID object,
                                                         const AudioObjectPropertyAddress& address, SerialQueue& queue,
                                                         const AudioObjectPropertyListenerBlock& listener)
{
    return impl().listeners.remove(object, address, queue, listener) ? noErr : kAudioHardwareIllegalOperationError;
}

OSStatus PulseAudioHardware::createProcessTap(const TapDescription& description, AudioObjectID& outTap)
{
    return impl().createTap(description, outTap);
}

OSStatus PulseAudioHardware::destroyProcessTap(AudioObjectID tap) { return impl().destroyTap(tap); }

OSStatus PulseAudioHardware::createAggregateDevice(const PropertyListDictionary& description,
                                                   AudioObjectID& outDevice)
{
    return impl().createAggregate(description, outDevice);
}

OSStatus PulseAudioHardware::destroyAggregateDevice(AudioObjectID device) { return impl().destroyAggregate(device); }

OSStatus PulseAudioHardware::createIOProcIDWithBlock(AudioDeviceIOProcID& outProcID, AudioObjectID device,
                                                     SerialQueue& queue, AudioDeviceIOBlock block)
{
    return impl().createProc(outProcID, device, queue, std::move(block));
}

OSStatus PulseAudioHardware::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID)
{
    return impl().start(device, procID);
}

OSStatus PulseAudioHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID)
{
    return impl().stop(device, procID);
}

OSStatus PulseAudioHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID)
{
    return impl().destroyProc(device, procID);
}

}  // namespace ostrel::platform
