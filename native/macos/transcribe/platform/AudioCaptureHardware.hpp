#pragma once

// Process taps, aggregate devices and I/O procs of the audio hardware.
//
// A tap's properties ('tfmt', 'tuid') and the system's 'id2p' are read through AudioHardware;
// the objects made here are ids of that same object space. Every call returns a status, with
// the meanings AudioHardware.hpp lists; outputs are set only on success. Stop, destroy and
// remove statuses are ignored by callers. Every call may be made from any thread except where
// noted.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/AudioTypes.hpp"
#include "platform/PropertyList.hpp"
#include "runtime/SerialQueue.hpp"

namespace ostrel::platform {

// A tap of all output audio, mixed down to mono, that leaves out the given process objects.
struct TapDescription {
    std::vector<AudioObjectID> excludedProcesses;
    bool mono = true;
    // Set by the caller (a fresh UUID); it becomes the tap's 'tuid', by which an aggregate
    // device's "taps" name it.
    std::string uuid;
    bool isPrivate = false;
    // 0: the tapped audio keeps playing to the user.
    int muteBehavior = 0;

    static TapDescription monoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes)
    {
        TapDescription description;
        description.excludedProcesses = std::move(processes);
        return description;
    }
};

using AudioDeviceIOProcID = std::uint64_t;

// One I/O cycle: (now, input buffers, input time, output buffers, output time). Only the input
// buffers are meant to be read; they are borrowed for the call.
using AudioDeviceIOBlock = std::function<void(const AudioTimeStamp& now, const AudioBufferList& input,
                                              const AudioTimeStamp& inputTime, AudioBufferList& output,
                                              const AudioTimeStamp& outputTime)>;

class AudioCaptureHardware {
public:
    virtual ~AudioCaptureHardware() = default;

    // Fails without capture permission, among others with kAudioHardwareIllegalOperationError ('nope').
    virtual OSStatus createProcessTap(const TapDescription& description, AudioObjectID& outTap) = 0;
    virtual OSStatus destroyProcessTap(AudioObjectID tap) = 0;

    // Keys: "name", "uid", "private", "tapautostart", "taps" (dictionaries of "uid" and "drift").
    virtual OSStatus createAggregateDevice(const PropertyListDictionary& description, AudioObjectID& outDevice) = 0;
    virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;

    // While the device runs, each cycle runs the block synchronously on the queue: the next
    // cycle waits for it. Silence is delivered as silence, so cycles follow the wall clock.
    virtual OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID& outProcID, AudioObjectID device, SerialQueue& queue,
                                             AudioDeviceIOBlock block) = 0;
    virtual OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    // Returns once no cycle of the proc is running or will run, so it must not be called on the
    // proc's queue. Destroying a running proc stops it first.
    virtual OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
};

}  // namespace ostrel::platform
