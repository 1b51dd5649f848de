#pragma once

// Builds simulated machines for the devices tests: devices with volumes and mutes on the
// elements a test names, and a Platform whose audio hardware is the simulator.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.hpp"
#include "platform/sim/SimAudioCapture.hpp"
#include "platform/sim/SimAudioHardware.hpp"
#include "platform/sim/SimSpeechRecognition.hpp"
#include "platform/sim/SimSystemServices.hpp"

namespace ostrel::testing {

using platform::AudioObjectID;
using platform::AudioObjectPropertyAddress;
using platform::SimAudioHardware;

inline constexpr std::uint32_t outp = platform::kAudioObjectPropertyScopeOutput;
inline constexpr std::uint32_t inpt = platform::kAudioObjectPropertyScopeInput;
inline constexpr std::uint32_t glob = platform::kAudioObjectPropertyScopeGlobal;

inline AudioObjectPropertyAddress volumeAt(std::uint32_t scope, std::uint32_t element = 0)
{
    return {platform::kAudioDevicePropertyVolumeScalar, scope, element};
}

inline AudioObjectPropertyAddress muteAt(std::uint32_t scope, std::uint32_t element = 0)
{
    return {platform::kAudioDevicePropertyMute, scope, element};
}

inline AudioObjectPropertyAddress systemAt(std::uint32_t selector)
{
    return {selector, glob, 0};
}

inline platform::SimDeviceProperty control(AudioObjectPropertyAddress address, platform::SimPropertyValue value,
                                           bool settable = true)
{
    return {address, value, settable};
}

// The devices job reads only the audio hardware; touching audio files is a fault, and the
// jobs run in a forked child, so it ends the child abnormally for the parent to see.
class UntouchedAudioFiles final : public platform::AudioFiles {
public:
    std::unique_ptr<platform::AudioFileReader> openForReading(const std::string&) override
    {
        std::abort();
    }
    std::unique_ptr<platform::AudioFileWriter> openForWriting(const std::string&, const platform::AudioFileSettings&,
                                                              platform::SampleType, bool) override
    {
        std::abort();
    }
    std::unique_ptr<platform::AudioConverter> makeConverter(const platform::AudioFormat&,
                                                            const platform::AudioFormat&) override
    {
        std::abort();
    }
};

// A Platform around a simulated audio hardware.
struct SimulatedMachine {
    SimAudioHardware hardware;
    platform::SimSystemServices system;
    platform::SimSpeechRecognition speech;
    UntouchedAudioFiles audioFiles;
    platform::SimAudioCapture capture{hardware};

    Platform platform() { return {system, speech, audioFiles, hardware, capture, ""}; }
};

}  // namespace ostrel::testing
