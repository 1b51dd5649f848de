#pragma once

// The process tap that receives a copy of the machine's output audio, and the private aggregate
// device through which the recording reads it. Private to the system-audio jobs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioFormat.hpp"
#include "platform/Platform.hpp"
#include "platform/PropertyList.hpp"

namespace ostrel::SystemAudio {

// A private, unmuted mono tap of all output audio without the given process objects. On noErr
// `into` holds the tap, which the caller destroys with destroyProcessTap.
platform::OSStatus createTap(const Platform& platform, const std::vector<platform::AudioObjectID>& excluding,
                             platform::AudioObjectID& into);
// The audio process object of a process id; no value when the process has none.
std::optional<platform::AudioObjectID> processObject(const Platform& platform, std::int32_t pid);
// The tap's stream format; no value when unreadable, without a rate or channels, or not PCM.
std::optional<platform::AudioFormat> format(const Platform& platform, platform::AudioObjectID ofTap);
// The tap's UID; empty when unreadable.
std::string uid(const Platform& platform, platform::AudioObjectID ofTap);
// The description of a private aggregate device that starts and reads the one tap.
platform::PropertyListDictionary aggregateDeviceDescription(const Platform& platform, const std::string& tapUID);

}  // namespace ostrel::SystemAudio
