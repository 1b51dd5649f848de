#pragma once

// A simulated process-tap layer on top of any audio hardware. It owns what recording the
// machine's output needs: the system object's PID translation ('id2p'), process taps with
// their format and UID ('tfmt', 'tuid'), aggregate devices built on a tap, and I/O procs whose
// cycles a clock thread runs every 10 ms on the proc's queue. What a tap hears is the sum of the
// processes that play, without the ones it excludes. Every other object and property is
// answered by the wrapped hardware.
//
// Faults are injected per operation. Every creation, start, stop and destruction is logged (a
// tap with the process objects it excludes) and, when a journal file is set, appended to it, so
// that a test can read it after a forked job has ended. A proc's queue must outlive its proc;
// deviceStop must not be called from it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioCaptureHardware.hpp"
#include "platform/AudioHardware.hpp"

namespace ostrel::platform {

// What one process plays, as a sample value at a time in seconds since the device started.
using SimSignal = std::function<float(double seconds)>;

// Each status other than noErr makes that operation fail with it.
struct SimCaptureFaults {
    OSStatus createTap = noErr;
    OSStatus readTapFormat = noErr;
    OSStatus readTapUID = noErr;
    OSStatus createAggregateDevice = noErr;
    OSStatus createIOProc = noErr;
    // The proc is reported created but no proc id comes back.
    bool ioProcWithoutID = false;
    OSStatus deviceStart = noErr;
};

class SimAudioCapture final : public AudioCaptureHardware, public AudioHardware {
public:
    // Taps and aggregate devices get ids from here on, far above those of ordinary devices.
    static constexpr AudioObjectID firstObject = 0x40000000;

    explicit SimAudioCapture(AudioHardware& inner);
    // Stops every running proc.
    ~SimAudioCapture() override;
    SimAudioCapture(const SimAudioCapture&) = delete;
    SimAudioCapture& operator=(const SimAudioCapture&) = delete;

    // 'id2p' answers this object for the process id; 0 for processes that play no audio.
    void setProcessObject(std::int32_t pid, AudioObjectID processObject);
    // The process object starts playing the signal (replacing what it played).
    void play(AudioObjectID processObject, SimSignal signal);
    // The stream format of taps created from now on (mono float32 at 48 kHz at first).
    void setTapFormat(const AudioStreamBasicDescription& format);
    // While set, every cycle delivers buffers without frames.
    void setEmptyCycles(bool empty);
    void setFaults(const SimCaptureFaults& faults);
    void journalTo(const std::string& path);

    std::vector<std::string> log() const;
    std::optional<TapDescription> lastTapDescription() const;
    std::optional<PropertyListDictionary> lastAggregateDeviceDescription() const;
    // Taps, aggregate devices and procs that exist now.
    std::size_t liveObjects() const;
    // Blocks until at least count cycles have run their block; false when the time ran out.
    bool waitForCycles(std::uint64_t count, std::chrono::milliseconds timeout) const;

    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& outTap) override;
    OSStatus destroyProcessTap(AudioObjectID tap) override;
    OSStatus createAggregateDevice(const PropertyListDictionary& description, AudioObjectID& outDevice) override;
    OSStatus destroyAggregateDevice(AudioObjectID device) override;
    OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID& outProcID, AudioObjectID device, SerialQueue& queue,
                                     AudioDeviceIOBlock block) override;
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override;

    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
    OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                bool& outSettable) override;
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& outSize) override;
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& ioSize,
                             void* outData) override;
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                             const void* data) override;
    OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      SerialQueue& queue, const AudioObjectPropertyListenerBlock& listener) override;
    OSStatus removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         SerialQueue& queue, const AudioObjectPropertyListenerBlock& listener) override;

private:
    struct Tap {
        TapDescription description;
        AudioStreamBasicDescription format;
    };
    struct AggregateDevice {
        std::string tapUID;
    };
    struct Proc;
    struct Cycle;

    // Whether the property is one this layer answers; unknown ones go to the wrapped hardware.
    bool owns(AudioObjectID object, const AudioObjectPropertyAddress& address, OSStatus& status) const;
    bool isOwnedObject(AudioObjectID object) const;
    void record(std::string entry);
    void runClock(const std::shared_ptr<Proc>& proc);
    // The input of the next cycle of the device, starting at the frame; called with mutex_ held.
    Cycle nextCycle(AudioObjectID device, std::uint64_t frame) const;
    // The proc of that device, or none; the mutex must be held.
    std::shared_ptr<Proc> procOf(AudioObjectID device, AudioDeviceIOProcID procID) const;
    void stopProc(const std::shared_ptr<Proc>& proc);

    AudioHardware& inner_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::int32_t, AudioObjectID> processObjects_;
    std::map<AudioObjectID, SimSignal> playing_;
    AudioStreamBasicDescription tapFormat_;
    bool emptyCycles_ = false;
    SimCaptureFaults faults_;
    std::string journal_;
    std::vector<std::string> log_;
    std::optional<TapDescription> lastTapDescription_;
    std::optional<PropertyListDictionary> lastAggregateDescription_;
    std::map<AudioObjectID, Tap> taps_;
    std::map<AudioObjectID, AggregateDevice> aggregates_;
    std::map<AudioDeviceIOProcID, std::shared_ptr<Proc>> procs_;
    AudioObjectID nextObject_ = firstObject;
    AudioDeviceIOProcID nextProc_ = 1;
    std::uint64_t cycles_ = 0;
};

}  // namespace ostrel::platform
