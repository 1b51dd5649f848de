/*
 * Simulates audio capture on top of another AudioHardware: it keeps its own taps, aggregate
 * devices and IO procs, and passes property calls for other objects to inner_. A capture creates a
 * tap, an aggregate device naming that tap's UID and an IO proc, then starts it. Starting launches
 * a clock thread that every 10 ms mixes the signals of the processes not excluded and runs the
 * block on the proc's queue. mutex_ guards the shared state but is not held while the block or
 * inner_ runs; changed_ both wakes clocks to stop and announces finished cycles.
 */
#include "platform/sim/SimAudioCapture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include "platform/AudioFormat.hpp"
#include "platform/PCMBuffer.hpp"
#include "platform/PropertyData.hpp"

namespace ostrel::platform {

namespace {

// nextCycle takes a hundredth of the sample rate as one cycle's frames, so this length and that
// divisor must change together.
constexpr auto cycleLength = std::chrono::milliseconds(10);

// The format new taps get until setTapFormat replaces it.
AudioStreamBasicDescription monoFloatAt48k()
{
    return AudioFormat::make(SampleType::float32, 48000, 1, false)->streamDescription();
}

// The one system-object property answered here; others on that object go to inner_.
bool isSystemPIDTranslation(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    return object == kAudioObjectSystemObject && address.mSelector == kAudioHardwarePropertyTranslatePIDToProcessObject;
}

}  // namespace

// Held by both procs_ and the clock thread, so erasing it from the map does not free it under a
// running clock. running and clock are touched only with mutex_ held.
struct SimAudioCapture::Proc {
    AudioObjectID device;
    // Borrowed: the queue must outlive the proc.
    SerialQueue* queue;
    AudioDeviceIOBlock block;
    bool running = false;
    std::thread clock;
};

// The buffers in input point into storage, so a Cycle must live until the block has returned. Left
// as constructed, it has no buffers and no frames.
struct SimAudioCapture::Cycle {
    std::shared_ptr<PCMBuffer> storage;
    AudioBufferList input;
    std::uint32_t frames = 0;
};

SimAudioCapture::SimAudioCapture(AudioHardware& inner) : inner_(inner), tapFormat_(monoFloatAt48k()) {}

// Copies the list first because stopProc takes mutex_ itself and waits for a thread that needs it.
// Each clock must be joined here: destroying a joinable std::thread ends the program.
SimAudioCapture::~SimAudioCapture()
{
    std::vector<std::shared_ptr<Proc>> procs;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, proc] : procs_) procs.push_back(proc);
    }
    for (const auto& proc : procs) stopProc(proc);
}

// Feeds the PID translation in getPropertyData; a second call for the same pid replaces the
// object.
void SimAudioCapture::setProcessObject(std::int32_t pid, AudioObjectID processObject)
{
    std::lock_guard lock(mutex_);
    processObjects_[pid] = processObject;
}

// Replaces the process's earlier signal, and a running clock uses the new one from its next cycle.
// The signal is called with mutex_ held, so it must not call back into this object.
void SimAudioCapture::play(AudioObjectID processObject, SimSignal signal)
{
    std::lock_guard lock(mutex_);
    playing_[processObject] = std::move(signal);
}

// A tap copies the format when it is created, so this affects later taps only.
void SimAudioCapture::setTapFormat(const AudioStreamBasicDescription& format)
{
    std::lock_guard lock(mutex_);
    tapFormat_ = format;
}

// Empty cycles still run the block and count as cycles, but their buffers hold 0 bytes and the
// sample time stands still.
void SimAudioCapture::setEmptyCycles(bool empty)
{
    std::lock_guard lock(mutex_);
    emptyCycles_ = empty;
}

// Replaces the whole set; each call looks at the faults when it runs, so they can change between
// calls.
void SimAudioCapture::setFaults(const SimCaptureFaults& faults)
{
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

// An empty path turns the file off; the log in memory is kept either way.
void SimAudioCapture::journalTo(const std::string& path)
{
    std::lock_guard lock(mutex_);
    journal_ = path;
}

std::vector<std::string> SimAudioCapture::log() const
{
    std::lock_guard lock(mutex_);
    return log_;
}

// Also set when a fault makes the creation fail, so a refused request can be inspected.
std::optional<TapDescription> SimAudioCapture::lastTapDescription() const
{
    std::lock_guard lock(mutex_);
    return lastTapDescription_;
}

std::optional<PropertyListDictionary> SimAudioCapture::lastAggregateDeviceDescription() const
{
    std::lock_guard lock(mutex_);
    return lastAggregateDescription_;
}

// Stopped procs still count until they are destroyed.
std::size_t SimAudioCapture::liveObjects() const
{
    std::lock_guard lock(mutex_);
    return taps_.size() + aggregates_.size() + procs_.size();
}

// count is a total over all procs since construction, not a number of further cycles: after 5
// cycles, waiting for 3 returns true at once. False means the timeout passed first.
bool SimAudioCapture::waitForCycles(std::uint64_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return cycles_ >= count; });
}

// Called with mutex_ held.
void SimAudioCapture::record(std::string entry)
{
    if (!journal_.empty()) {
        // Opened anew for each entry; if that fails, the entry still reaches the log in memory.
        const int fd = ::open(journal_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const std::string line = entry + "\n";
            // One write with O_APPEND keeps the line whole; the journal is a test aid.
            [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
    // Moved last, since the journal line is built from the entry.
    log_.push_back(std::move(entry));
}

OSStatus SimAudioCapture::createProcessTap(const TapDescription& description, AudioObjectID& outTap)
{
    std::lock_guard lock(mutex_);
    lastTapDescription_ = description;
    // A fault returns before an id is taken, so outTap is untouched and nothing is logged.
    if (faults_.createTap != noErr) return faults_.createTap;
    outTap = nextObject_++;
    taps_[outTap] = Tap{description, tapFormat_};
    std::string excluded;
    for (const AudioObjectID process : description.excludedProcesses) {
        // Processes 7 and 9 are logged as "7,9".
        excluded += (excluded.empty() ? "" : ",") + std::to_string(process);
    }
    record("createProcessTap " + std::to_string(outTap) + " excluding " + (excluded.empty() ? "none" : excluded));
    return noErr;
}

// Logged before the lookup, so attempts on unknown taps show up too. An aggregate device naming
// the tap stays, and its later cycles have no buffers.
OSStatus SimAudioCapture::destroyProcessTap(AudioObjectID tap)
{
    std::lock_guard lock(mutex_);
    record("destroyProcessTap " + std::to_string(tap));
    return taps_.erase(tap) == 1 ? noErr : kAudioHardwareBadObjectError;
}

OSStatus SimAudioCapture::createAggregateDevice(const PropertyListDictionary& description, AudioObjectID& outDevice)
{
    std::lock_guard lock(mutex_);
    lastAggregateDescription_ = description;
    if (faults_.createAggregateDevice != noErr) return faults_.createAggregateDevice;
    outDevice = nextObject_++;
    const auto uids = tapUIDs(description);
    // Only the first tap of the description is used. A missing UID becomes an empty string, which
    // nextCycle treats as having no tap.
    aggregates_[outDevice] = AggregateDevice{uids.empty() ? std::string() : uids.front().value_or("")};
    record("createAggregateDevice " + std::to_string(outDevice));
    return noErr;
}

// Does not stop procs on the device: their clocks go on with bufferless cycles until each proc is
// stopped or destroyed.
OSStatus SimAudioCapture::destroyAggregateDevice(AudioObjectID device)
{
    std::lock_guard lock(mutex_);
    record("destroyAggregateDevice " + std::to_string(device));
    return aggregates_.erase(device) == 1 ? noErr : kAudioHardwareBadDeviceError;
}

OSStatus SimAudioCapture::createIOProcIDWithBlock(AudioDeviceIOProcID& outProcID, AudioObjectID device,
                                                  SerialQueue& queue, AudioDeviceIOBlock block)
{
    std::lock_guard lock(mutex_);
    if (faults_.createIOProc != noErr) return faults_.createIOProc;
    if (aggregates_.count(device) == 0) return kAudioHardwareBadDeviceError;
    // Reports success with id 0 while storing no proc and logging nothing.
    if (faults_.ioProcWithoutID) {
        outProcID = 0;
        return noErr;
    }
    outProcID = nextProc_++;
    auto proc = std::make_shared<Proc>();
    proc->device = device;
    proc->queue = &queue;
    proc->block = std::move(block);
    procs_[outProcID] = std::move(proc);
    record("createIOProcID " + std::to_string(outProcID));
    return noErr;
}

OSStatus SimAudioCapture::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID)
{
    std::lock_guard lock(mutex_);
    if (faults_.deviceStart != noErr) return faults_.deviceStart;
    const std::shared_ptr<Proc> proc = procOf(device, procID);
    if (!proc) return kAudioHardwareBadObjectError;
    record("deviceStart " + std::to_string(procID));
    // A repeated start is logged but keeps the one clock; assigning over a joinable std::thread
    // would end the program.
    if (proc->running) return noErr;
    proc->running = true;
    // The new thread needs mutex_ for its first wait, so it cannot see running before it is set.
    // The lambda's own pointer keeps the proc alive.
    proc->clock = std::thread([this, proc] { runClock(proc); });
    return noErr;
}

// Leaves the proc in procs_, so it can be started again; its sample time then begins at 0, since
// runClock counts frames locally.
OSStatus SimAudioCapture::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID)
{
    std::shared_ptr<Proc> proc;
    {
        std::lock_guard lock(mutex_);
        record("deviceStop " + std::to_string(procID));
        proc = procOf(device, procID);
        if (!proc) return kAudioHardwareBadObjectError;
    }
    stopProc(proc);
    return noErr;
}

OSStatus SimAudioCapture::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID)
{
    std::shared_ptr<Proc> proc;
    {
        std::lock_guard lock(mutex_);
        record("destroyIOProcID " + std::to_string(procID));
        proc = procOf(device, procID);
        if (!proc) return kAudioHardwareBadObjectError;
        // Erased under the lock so that a second destroy finds nothing, while the local pointer
        // keeps the proc for stopProc.
        procs_.erase(procID);
    }
    // Destroying a running proc stops it first, as the hardware layer does.
    stopProc(proc);
    return noErr;
}

// An id counts only together with the device it was created on; a mismatch looks like an unknown
// id. Callers hold mutex_.
std::shared_ptr<SimAudioCapture::Proc> SimAudioCapture::procOf(AudioObjectID device, AudioDeviceIOProcID procID) const
{
    const auto found = procs_.find(procID);
    if (found == procs_.end() || found->second->device != device) return nullptr;
    return found->second;
}

// Call without mutex_, which the clock needs in order to finish, and not from the proc's block:
// the join would wait for a clock that is waiting for that block.
void SimAudioCapture::stopProc(const std::shared_ptr<Proc>& proc)
{
    std::thread clock;
    {
        std::lock_guard lock(mutex_);
        proc->running = false;
        // Moved out under the lock so that only one of two concurrent callers joins; the other
        // finds nothing joinable.
        clock = std::move(proc->clock);
    }
    // Wakes the clock from its wait, so that stopping need not last until the next deadline.
    changed_.notify_all();
    if (clock.joinable()) clock.join();
}

void SimAudioCapture::runClock(const std::shared_ptr<Proc>& proc)
{
    auto deadline = std::chrono::steady_clock::now();
    std::uint64_t frame = 0;
    for (;;) {
        // Steps from the previous deadline, not from the present, so time spent in the block does
        // not add up as drift. After a slow block, the overdue cycles follow without waiting.
        deadline += cycleLength;
        Cycle cycle;
        {
            std::unique_lock lock(mutex_);
            // True means running was cleared; reaching the deadline with the proc still running
            // gives false and the cycle goes ahead.
            if (changed_.wait_until(lock, deadline, [&] { return !proc->running; })) return;
            cycle = nextCycle(proc->device, frame);
        }
        const AudioTimeStamp time{double(frame), std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count())};
        AudioBufferList output;
        // sync returns after the block has run, so the local cycle and output outlive their use.
        proc->queue->sync([&] { proc->block(time, cycle.input, time, output, time); });
        frame += cycle.frames;
        {
            std::lock_guard lock(mutex_);
            // Counted after the block has returned, so a successful waitForCycles means that many
            // blocks have finished.
            ++cycles_;
        }
        changed_.notify_all();
    }
}

// Called with mutex_ held. frame is the position of the cycle's first sample since the start. If
// the device, the tap, a usable format or the storage is missing, the cycle has no buffers, yet
// the block still runs.
SimAudioCapture::Cycle SimAudioCapture::nextCycle(AudioObjectID device, std::uint64_t frame) const
{
    Cycle cycle;
    const auto aggregate = aggregates_.find(device);
    if (aggregate == aggregates_.end()) return cycle;
    const auto tap = std::find_if(taps_.begin(), taps_.end(), [&](const auto& entry) {
        // The empty check keeps a device without a tap UID from matching a tap whose uuid is
        // empty.
        return !aggregate->second.tapUID.empty() && entry.second.description.uuid == aggregate->second.tapUID;
    });
    // An aggregate device without its tap has no input streams.
    if (tap == taps_.end()) return cycle;
    const std::optional<AudioFormat> format = AudioFormat::fromStreamDescription(tap->second.format);
    if (!format) return cycle;
    // 48000 Hz gives 480 frames and 44100 Hz gives 441; very low rates still give 1.
    const auto frames = std::max<std::uint32_t>(1, std::uint32_t(std::lround(format->sampleRate() / 100)));
    cycle.storage = PCMBuffer::make(*format, frames);
    if (!cycle.storage) return cycle;
    cycle.frames = emptyCycles_ ? 0 : frames;

    const std::vector<AudioObjectID>& excluded = tap->second.description.excludedProcesses;
    // Interleaved stereo has one array with 2 samples per frame, so frame 5, channel 1 lands at
    // index 11. Otherwise each channel has its own array and the index is the frame.
    const std::uint32_t channelsPerArray = format->isInterleaved() ? format->channelCount() : 1;
    for (std::uint32_t i = 0; i < cycle.frames; ++i) {
        // Time runs on from earlier cycles, so a signal stays continuous across them: frame 48000
        // at 48 kHz is 1 second.
        const double seconds = double(frame + i) / format->sampleRate();
        float mix = 0;
        for (const auto& [process, signal] : playing_) {
            // Leaves out the processes the tap excludes; the rest are summed without scaling.
            if (std::find(excluded.begin(), excluded.end(), process) == excluded.end()) mix += signal(seconds);
        }
        for (std::uint32_t array = 0; array < cycle.storage->arrayCount(); ++array) {
            for (std::uint32_t channel = 0; channel < channelsPerArray; ++channel) {
                const std::size_t index = std::size_t(i) * channelsPerArray + channel;
                // A null float pointer marks 16-bit storage and selects the other branch.
                if (float* samples = cycle.storage->floatChannelData(array)) {
                    samples[index] = mix;
                } else {
                    // Clamped because a sum of signals can pass full scale: 1.5 becomes 32767, and
                    // 0.5 becomes 16384. Float samples keep the excess.
                    cycle.storage->int16ChannelData(array)[index] =
                        std::int16_t(std::lround(std::clamp(mix, -1.0f, 1.0f) * 32767));
                }
            }
        }
    }
    for (std::uint32_t array = 0; array < cycle.storage->arrayCount(); ++array) {
        void* data = format->sampleType() == SampleType::float32 ? static_cast<void*>(cycle.storage->floatChannelData(array))
                                                                 : static_cast<void*>(cycle.storage->int16ChannelData(array));
        // Sized from cycle.frames, not from the storage: 480 mono float frames make 1920 bytes, an
        // empty cycle 0.
        cycle.input.mBuffers.push_back(
            AudioBuffer{channelsPerArray, cycle.frames * channelsPerArray * format->bytesPerSample(), data});
    }
    return cycle;
}

// Proc ids are not looked up here, as they come from a counter of their own.
bool SimAudioCapture::isOwnedObject(AudioObjectID object) const
{
    return taps_.count(object) != 0 || aggregates_.count(object) != 0;
}

// Called with mutex_ held. On true, status tells whether the property exists.
bool SimAudioCapture::owns(AudioObjectID object, const AudioObjectPropertyAddress& address, OSStatus& status) const
{
    if (isSystemPIDTranslation(object, address)) {
        status = noErr;
        return true;
    }
    if (!isOwnedObject(object)) return false;
    // Only taps have properties here, their format and UID. On an aggregate device every property
    // is reported as unknown rather than passed to inner_.
    const bool tapProperty = taps_.count(object) != 0 && (address.mSelector == kAudioTapPropertyFormat ||
                                                         address.mSelector == kAudioTapPropertyUID);
    status = tapProperty ? noErr : kAudioHardwareUnknownPropertyError;
    return true;
}

bool SimAudioCapture::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    {
        std::lock_guard lock(mutex_);
        OSStatus status = noErr;
        if (owns(object, address, status)) return status == noErr;
    }
    return inner_.hasProperty(object, address);
}

OSStatus SimAudioCapture::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             bool& outSettable)
{
    {
        std::lock_guard lock(mutex_);
        OSStatus status = noErr;
        if (owns(object, address, status)) {
            // Matches setPropertyData, which refuses to write these properties.
            if (status == noErr) outSettable = false;
            return status;
        }
    }
    return inner_.isPropertySettable(object, address, outSettable);
}

OSStatus SimAudioCapture::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              std::uint32_t qualifierSize, const void* qualifier,
                                              std::uint32_t& outSize)
{
    {
        std::lock_guard lock(mutex_);
        OSStatus status = noErr;
        if (owns(object, address, status)) {
            if (status != noErr) return status;
            if (address.mSelector == kAudioTapPropertyFormat) {
                outSize = sizeof(AudioStreamBasicDescription);
            } else if (address.mSelector == kAudioTapPropertyUID) {
                outSize = kStringSlotSize;
            } else {
                // The remaining case is the PID translation, which answers with an object id.
                outSize = sizeof(AudioObjectID);
            }
            return noErr;
        }
    }
    return inner_.getPropertyDataSize(object, address, qualifierSize, qualifier, outSize);
}

OSStatus SimAudioCapture::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& ioSize,
                                          void* outData)
{
    {
        std::lock_guard lock(mutex_);
        OSStatus status = noErr;
        if (owns(object, address, status)) {
            if (status != noErr) return status;
            if (isSystemPIDTranslation(object, address)) {
                // The qualifier carries the pid to translate; without a usable one the call fails
                // as a wrong size.
                const auto pid = qualifierValue<std::int32_t>(qualifierSize, qualifier);
                if (!pid) return kAudioHardwareBadPropertySizeError;
                const auto found = processObjects_.find(*pid);
                // A pid nobody registered is answered with kAudioObjectUnknown as the value, not
                // with an error of its own.
                return writePropertyValue(found == processObjects_.end() ? kAudioObjectUnknown : found->second, ioSize,
                                          outData);
            }
            // Cannot throw: the translation is handled above, and otherwise owns gives noErr only
            // for a tap in taps_.
            const Tap& tap = taps_.at(object);
            if (address.mSelector == kAudioTapPropertyFormat) {
                // These faults hit only the reading of the value; the size query still succeeds.
                if (faults_.readTapFormat != noErr) return faults_.readTapFormat;
                return writePropertyValue(tap.format, ioSize, outData);
            }
            if (faults_.readTapUID != noErr) return faults_.readTapUID;
            return writePropertyString(tap.description.uuid, ioSize, outData);
        }
    }
    return inner_.getPropertyData(object, address, qualifierSize, qualifier, ioSize, outData);
}

OSStatus SimAudioCapture::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                                          const void* data)
{
    {
        std::lock_guard lock(mutex_);
        OSStatus status = noErr;
        // An existing property is refused as unsupported, while an unknown one keeps its own
        // error.
        if (owns(object, address, status)) return status == noErr ? kAudioHardwareUnsupportedOperationError : status;
    }
    return inner_.setPropertyData(object, address, qualifierSize, qualifier, dataSize, data);
}

OSStatus SimAudioCapture::addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   SerialQueue& queue, const AudioObjectPropertyListenerBlock& listener)
{
    {
        std::lock_guard lock(mutex_);
        OSStatus status = noErr;
        // Simulated objects send no change notices, so listening is refused instead of being
        // accepted and staying silent.
        if (owns(object, address, status)) return status == noErr ? kAudioHardwareUnsupportedOperationError : status;
    }
    return inner_.addPropertyListenerBlock(object, address, queue, listener);
}

OSStatus SimAudioCapture::removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                      SerialQueue& queue,
                                                      const AudioObjectPropertyListenerBlock& listener)
{
    {
        std::lock_guard lock(mutex_);
        OSStatus status = noErr;
        // Mirrors the refusal to add: no listener can be registered on these objects.
        if (owns(object, address, status)) return status == noErr ? kAudioHardwareUnsupportedOperationError : status;
    }
    return inner_.removePropertyListenerBlock(object, address, queue, listener);
}

}  // namespace ostrel::platform
