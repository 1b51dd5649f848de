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

// A small office, added out of id order: a headset with both sides whose render volume lives on
// channels 1 and 2 (the default output and system output), speakers with main controls, an
// input-only microphone whose alive flag cannot be read (the default input), an unplugged
// device, and three devices that list no entry: one without a name, one with an empty name and
// one without streams.
namespace office {
inline constexpr AudioObjectID headset = 12, speakers = 9, microphone = 5, unplugged = 20, nameless = 30,
                               emptyName = 31, streamless = 40;

inline void furnish(SimAudioHardware& hardware)
{
    hardware.addDevice({.id = headset,
                        .name = "USB Headset",
                        .uid = "headset",
                        .outputStreams = 1,
                        .inputStreams = 1,
                        .properties = {control(volumeAt(outp, 1), 0.25f), control(volumeAt(outp, 2), 0.75f),
                                       control(muteAt(outp, 1), 1u), control(muteAt(outp, 2), 0u),
                                       control(volumeAt(inpt), 0.8f, false)}});
    hardware.addDevice({.id = speakers,
                        .name = "Speakers",
                        .uid = "speakers",
                        .outputStreams = 2,
                        .properties = {control(volumeAt(outp), 0.5f), control(muteAt(outp), 0u)}});
    hardware.addDevice({.id = microphone,
                        .name = "Microphone",
                        .uid = "mic",
                        .inputStreams = 1,
                        .alive = std::nullopt,
                        .properties = {control(muteAt(inpt), 1u)}});
    hardware.addDevice({.id = unplugged, .name = "Unplugged", .uid = "gone", .outputStreams = 1, .alive = 0});
    hardware.addDevice({.id = nameless, .uid = "nameless", .outputStreams = 1});
    hardware.addDevice({.id = emptyName, .name = "", .uid = "empty", .outputStreams = 1});
    hardware.addDevice({.id = streamless, .name = "Virtual", .uid = "virtual"});
    hardware.setProperty(platform::kAudioObjectSystemObject, systemAt(platform::kAudioHardwarePropertyDefaultOutputDevice),
                         headset);
    hardware.setProperty(platform::kAudioObjectSystemObject, systemAt(platform::kAudioHardwarePropertyDefaultInputDevice),
                         microphone);
    hardware.setProperty(platform::kAudioObjectSystemObject,
                         systemAt(platform::kAudioHardwarePropertyDefaultSystemOutputDevice), headset);
}

inline const std::string headsetRender =
    R"({"id":"12","uid":"headset","flow":"render","name":"USB Headset","default":true,"defaultCommunications":true,)"
    R"("state":"active","volume":0.5,"volumeSettable":true,"muted":false})";
inline const std::string headsetCapture =
    R"({"id":"12","uid":"headset","flow":"capture","name":"USB Headset","default":false,"defaultCommunications":false,)"
    R"("state":"active","volume":0.8,"volumeSettable":false,"muted":null})";
inline const std::string speakersRender =
    R"({"id":"9","uid":"speakers","flow":"render","name":"Speakers","default":false,"defaultCommunications":false,)"
    R"("state":"active","volume":0.5,"volumeSettable":true,"muted":false})";
inline const std::string microphoneCapture =
    R"({"id":"5","uid":"mic","flow":"capture","name":"Microphone","default":true,"defaultCommunications":false,)"
    R"("state":"active","volume":null,"muted":true})";
inline const std::string unpluggedRender =
    R"({"id":"20","uid":"gone","flow":"render","name":"Unplugged","default":false,"defaultCommunications":false,)"
    R"("state":"not-present","volume":null,"muted":null})";
}  // namespace office

}  // namespace ostrel::testing
