#pragma once

#include <string>

#include "platform/AudioCaptureHardware.hpp"
#include "platform/AudioFiles.hpp"
#include "platform/AudioHardware.hpp"
#include "platform/SpeechRecognition.hpp"
#include "platform/SystemServices.hpp"

namespace ostrel {

// One set of platform services, wired by the entry (or by a test) and handed to a job.
struct Platform {
    platform::SystemServices& system;
    platform::SpeechRecognition& speech;
    platform::AudioFiles& audioFiles;
    platform::AudioHardware& audioHardware;
    platform::AudioCaptureHardware& audioCapture;
    // Where the privacy-permission library is loaded from (platform::kTCCLibraryPath in production).
    std::string permissionLibraryPath;
};

}  // namespace ostrel
