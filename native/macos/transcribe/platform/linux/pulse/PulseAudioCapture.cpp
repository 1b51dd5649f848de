/*
 * Keeps taps, aggregate devices and I/O procs in three maps guarded by objectsMutex_, and joins
 * them when a proc starts. A client makes a tap, names its uid in an aggregate device, registers a
 * proc on that device and starts it; deviceStart then follows proc to device to tap and builds the
 * capture. Captures are started, stopped and resynced after the mutex is released, because their
 * lost-server callback locks it again. Property queries run under the mutex through two constant
 * tables, one per object kind.
 */
#include "platform/linux/pulse/PulseAudioCapture.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/PropertyData.hpp"
#include "platform/linux/pulse/PulseObjectIds.hpp"

namespace ostrel::platform {

using namespace pulse;

namespace {

bool isGlobalMain(const AudioObjectPropertyAddress& address)
{
    return address.mScope == kAudioObjectPropertyScopeGlobal && address.mElement == kAudioObjectPropertyElementMain;
}

// Packed mono float, so one frame is one packet of 4 bytes; at a rate of 48000 that makes 192000
// bytes a second.
AudioStreamBasicDescription monoFloatAt(std::uint32_t rate)
{
    AudioStreamBasicDescription format;
    format.mSampleRate = rate;
    format.mFormatID = kAudioFormatLinearPCM;
    format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    format.mBytesPerPacket = sizeof(float);
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = sizeof(float);
    format.mChannelsPerFrame = 1;
    format.mBitsPerChannel = 32;
    return format;
}

// Returns a pointer into the constant table, or null both for a selector it lacks and for an
// address off the global scope or main element, so callers answer the two cases alike.
template <typename Row, std::size_t count>
const Row* rowFor(const std::array<Row, count>& table, const AudioObjectPropertyAddress& address)
{
    if (!isGlobalMain(address)) return nullptr;
    const auto row = std::find_if(table.begin(), table.end(),
                                  [&](const Row& candidate) { return candidate.selector == address.mSelector; });
    return row == table.end() ? nullptr : &*row;
}

}  // namespace

// The size column is answered without running the reader, so it must match what the reader writes.
// The lambdas capture nothing, which lets them convert to the row's plain function pointer; the
// object comes in as an argument.
const std::array<PulseAudioCapture::Property<PulseAudioCapture::Tap>, 2> PulseAudioCapture::kTapProperties = {{
    {kAudioTapPropertyFormat, sizeof(AudioStreamBasicDescription), false,
     [](const Tap& tap, std::uint32_t& ioSize, void* outData) {
         return writePropertyValue(monoFloatAt(tap.source.rate), ioSize, outData);
     }},
    {kAudioTapPropertyUID, kStringSlotSize, false,
     [](const Tap& tap, std::uint32_t& ioSize, void* outData) { return writePropertyString(tap.uid, ioSize, outData); }},
}};

// Only the alive row is listenable: deviceLost changes that value and notifies, while name and uid
// are set once at creation.
const std::array<PulseAudioCapture::Property<PulseAudioCapture::Aggregate>, 3> PulseAudioCapture::kAggregateProperties = {{
    {kAudioDevicePropertyDeviceIsAlive, sizeof(std::uint32_t), true,
     [](const Aggregate& device, std::uint32_t& ioSize, void* outData) {
         return writePropertyValue(std::uint32_t{device.alive ? 1u : 0u}, ioSize, outData);
     }},
    {kAudioObjectPropertyName, kStringSlotSize, false,
     [](const Aggregate& device, std::uint32_t& ioSize, void* outData) {
         return writePropertyString(device.name, ioSize, outData);
     }},
    {kAudioDevicePropertyDeviceUID, kStringSlotSize, false,
     [](const Aggregate& device, std::uint32_t& ioSize, void* outData) {
         return writePropertyString(device.uid, ioSize, outData);
     }},
}};

PulseAudioCapture::PulseAudioCapture(PulseSession& session) : session_(session)
{
    session_.followEvents([this] { resyncCaptures(); });
}

PulseAudioCapture::~PulseAudioCapture()
{
    // The callback holds this, so it is detached before the captures and maps go.
    session_.followEvents({});
    std::vector<std::shared_ptr<PulseTapCapture>> running;
    {
        std::lock_guard lock(objectsMutex_);
        for (auto& [id, proc] : procs_) {
            if (proc.capture) running.push_back(std::move(proc.capture));
        }
    }
    for (const auto& capture : running) capture->stop();
}

void PulseAudioCapture::resyncCaptures()
{
    std::vector<std::shared_ptr<PulseTapCapture>> running;
    {
        std::lock_guard lock(objectsMutex_);
        for (const auto& [id, proc] : procs_) {
            // Copied rather than moved: the proc keeps its capture, and the copy keeps it alive
            // here even if deviceStop takes it out of the map meanwhile.
            if (proc.capture) running.push_back(proc.capture);
        }
    }
    for (const auto& capture : running) capture->resync();
}

OSStatus PulseAudioCapture::objectPropertySize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               std::uint32_t& outSize)
{
    std::lock_guard lock(objectsMutex_);
    return withProperty(object, address, [&](const auto& row, const auto&) {
        outSize = row.size;
        return noErr;
    });
}

OSStatus PulseAudioCapture::readObjectProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               std::uint32_t& ioSize, void* outData)
{
    std::lock_guard lock(objectsMutex_);
    // The reader runs with the lock held, so the object cannot be erased while its value is
    // written out.
    return withProperty(object, address,
                        [&](const auto& row, const auto& found) { return row.read(found, ioSize, outData); });
}

bool PulseAudioCapture::isObjectPropertyListenable(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    std::lock_guard lock(objectsMutex_);
    // The status serves as a yes or no here: a missing object, a missing property and one that is
    // not listenable all come out as false.
    return withProperty(object, address, [](const auto& row, const auto&) {
               return row.listenable ? noErr : kAudioHardwareUnknownPropertyError;
           }) == noErr;
}

// Both branches are compiled for each caller, so use has to accept a tap with its row as well as
// an aggregate device with its row; hence the generic lambdas above.
template <typename Use>
OSStatus PulseAudioCapture::withProperty(AudioObjectID object, const AudioObjectPropertyAddress& address, Use use)
{
    if (const auto tap = taps_.find(object); tap != taps_.end()) {
        const auto* row = rowFor(kTapProperties, address);
        return row ? use(*row, tap->second) : kAudioHardwareUnknownPropertyError;
    }
    if (const auto aggregate = aggregates_.find(object); aggregate != aggregates_.end()) {
        const auto* row = rowFor(kAggregateProperties, address);
        return row ? use(*row, aggregate->second) : kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareBadObjectError;
}

OSStatus PulseAudioCapture::createProcessTap(const TapDescription& description, AudioObjectID& outTap)
{
    // Taken before objectsMutex_ is locked, so a wait for the server does not hold up property
    // reads or other procs.
    const auto current = session_.snapshot();
    if (!current) return kAudioHardwareUnspecifiedError;
    const PulseSide* sink = current->defaultSink();
    if (!sink || sink->rate == 0) return kAudioHardwareBadDeviceError;
    // The sink's rate is fixed into the tap now and nothing here updates it, so the tap reports
    // the same format after the default sink changes. That is why a rate of 0 is refused above.
    Tap tap{description.uuid, {sink->rate, {}}};
    for (const AudioObjectID process : description.excludedProcesses) {
        if (kindOf(process) != ObjectKind::process) return kAudioHardwareBadObjectError;
        // A process object carries the process ID as its index: process 4321 has index 4321, which
        // goes into the excluded set as is. One ID of another kind rejects the whole description
        // before anything is stored.
        tap.source.excludedProcessIDs.insert(static_cast<std::int32_t>(indexOf(process)));
    }
    std::lock_guard lock(objectsMutex_);
    const auto id = objectID(ObjectKind::tap, nextTap_);
    if (!id) return kAudioHardwareUnspecifiedError;
    // Advanced only once an ID was formed. Destroying a tap does not give its number back, so an
    // old ID does not come to mean a newer tap.
    ++nextTap_;
    taps_.emplace(*id, std::move(tap));
    outTap = *id;
    return noErr;
}

OSStatus PulseAudioCapture::destroyProcessTap(AudioObjectID tap)
{
    std::lock_guard lock(objectsMutex_);
    // Aggregate devices that refer to the tap stay; starting one of their procs later fails with
    // kAudioHardwareBadObjectError.
    return taps_.erase(tap) ? noErr : kAudioHardwareBadObjectError;
}

OSStatus PulseAudioCapture::createAggregateDevice(const PropertyListDictionary& description,
                                                  AudioObjectID& outDevice)
{
    // A missing key and a value that is not a string both give an empty string, so neither uid nor
    // name is required.
    const auto text = [&](const char* key) {
        const PropertyListValue* value = find(description, key);
        const auto* string = value ? std::get_if<std::string>(&value->value) : nullptr;
        return string ? *string : std::string();
    };
    const auto uids = tapUIDs(description);
    // Only a device that carries exactly one tap can be started here.
    if (uids.empty()) return kAudioHardwareIllegalOperationError;
    if (uids.size() > 1) return kAudioHardwareUnsupportedOperationError;
    if (!uids.front()) return kAudioHardwareIllegalOperationError;
    std::lock_guard lock(objectsMutex_);
    // The map is keyed by object ID, so the uid takes a linear search; if two taps share a uid,
    // the lower ID wins. The lock is held until the device is stored, so the tap cannot vanish in
    // between.
    const auto tap =
        std::find_if(taps_.begin(), taps_.end(), [&](const auto& item) { return item.second.uid == *uids.front(); });
    if (tap == taps_.end()) return kAudioHardwareBadObjectError;
    const auto id = objectID(ObjectKind::aggregateDevice, nextAggregate_);
    if (!id) return kAudioHardwareUnspecifiedError;
    ++nextAggregate_;
    aggregates_.emplace(*id, Aggregate{text("uid"), text("name"), tap->first});
    outDevice = *id;
    return noErr;
}

OSStatus PulseAudioCapture::destroyAggregateDevice(AudioObjectID device)
{
    std::vector<std::shared_ptr<PulseTapCapture>> running;
    {
        std::lock_guard lock(objectsMutex_);
        // With the device gone first, a deviceLost that arrives from now on finds nothing and
        // notifies nobody.
        if (!aggregates_.erase(device)) return kAudioHardwareBadObjectError;
        // The device's procs go in the same locked step. That keeps the rule deviceStart depends
        // on: a proc in the map has its aggregate device in the map too.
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

OSStatus PulseAudioCapture::createIOProcIDWithBlock(AudioDeviceIOProcID& outProcID, AudioObjectID device,
                                                    SerialQueue& queue, AudioDeviceIOBlock block)
{
    if (!block) return kAudioHardwareIllegalOperationError;
    std::lock_guard lock(objectsMutex_);
    if (!aggregates_.contains(device)) {
        // An ID of a recognised kind is a real sort of object that cannot carry a proc here; any
        // other ID is no device at all.
        return kindOf(device) ? kAudioHardwareUnsupportedOperationError : kAudioHardwareBadDeviceError;
    }
    const AudioDeviceIOProcID id = nextProc_++;
    // Only the queue's address is kept, so the queue must outlive the proc. A null capture marks
    // the proc as not started.
    procs_.emplace(id, IOProc{device, &queue, std::move(block), nullptr});
    outProcID = id;
    return noErr;
}

OSStatus PulseAudioCapture::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID)
{
    std::shared_ptr<PulseTapCapture> capture;
    {
        std::lock_guard lock(objectsMutex_);
        const auto proc = procs_.find(procID);
        if (proc == procs_.end() || proc->second.device != device) return kAudioHardwareBadObjectError;
        // Starting a proc that already has a capture succeeds and changes nothing.
        if (proc->second.capture) return noErr;
        // The at() cannot throw, since a device's procs are erased along with it. The tap has no
        // such tie and may have been destroyed, so it is looked up with find.
        const auto tap = taps_.find(aggregates_.at(device).tap);
        if (tap == taps_.end()) return kAudioHardwareBadObjectError;
        capture = std::make_shared<PulseTapCapture>(session_.connection(), tap->second.source, *proc->second.queue,
                                                    proc->second.block, [this] { session_.wake(); },
                                                    [this, device] { deviceLost(device); });
        // Stored before start(), so that deviceStop and resyncCaptures can already reach it while
        // it is starting.
        proc->second.capture = capture;
    }
    if (capture->start()) return noErr;
    // Empties the slot but leaves the proc registered, so a later deviceStart can try again with a
    // new capture.
    takeCapture(procID);
    return kAudioHardwareUnspecifiedError;
}

void PulseAudioCapture::deviceLost(AudioObjectID device)
{
    {
        std::lock_guard lock(objectsMutex_);
        const auto aggregate = aggregates_.find(device);
        if (aggregate == aggregates_.end()) return;
        aggregate->second.alive = false;
    }
    // Sent after alive is cleared and the lock released: a listener that reads the property at
    // once gets 0, and that read needs objectsMutex_ itself.
    session_.listeners().notify({{device, kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal}});
}

// Moving out leaves the proc's pointer null, so when two threads stop the same proc only one of
// them receives the capture. An unknown proc gives null.
std::shared_ptr<PulseTapCapture> PulseAudioCapture::takeCapture(AudioDeviceIOProcID procID)
{
    std::lock_guard lock(objectsMutex_);
    const auto proc = procs_.find(procID);
    if (proc == procs_.end()) return nullptr;
    return std::move(proc->second.capture);
}

OSStatus PulseAudioCapture::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID)
{
    {
        std::lock_guard lock(objectsMutex_);
        const auto proc = procs_.find(procID);
        if (proc == procs_.end() || proc->second.device != device) return kAudioHardwareBadObjectError;
    }
    // The lock was let go after the check, so the proc may be gone or stopped by now; takeCapture
    // then returns null and there is nothing to do. A proc that was never started ends here the
    // same way.
    if (const auto capture = takeCapture(procID)) capture->stop();
    return noErr;
}

OSStatus PulseAudioCapture::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID)
{
    // Also checks that the proc belongs to the device, so a mismatch leaves it registered. It must
    // run before the lock below, because it takes the same mutex, which is not recursive.
    const OSStatus status = deviceStop(device, procID);
    if (status != noErr) return status;
    std::lock_guard lock(objectsMutex_);
    procs_.erase(procID);
    return noErr;
}

}  // namespace ostrel::platform
