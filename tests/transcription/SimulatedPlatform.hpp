#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Platform.hpp"
#include "platform/sim/SimAudioCapture.hpp"
#include "platform/sim/SimAudioFiles.hpp"
#include "platform/sim/SimAudioHardware.hpp"
#include "platform/sim/SimSpeechRecognition.hpp"
#include "platform/sim/SimSystemServices.hpp"
#include "support/Files.hpp"

namespace ostrel::testing {

// Every service simulated; audio files in memory unless a real service is given for the rest.
struct SimulatedPlatform {
    explicit SimulatedPlatform(platform::AudioFiles* realFiles = nullptr) : audioFiles(realFiles) {}

    platform::SimSystemServices system;
    platform::SimSpeechRecognition speech;
    platform::SimAudioFiles audioFiles;
    platform::SimAudioHardware hardware;
    platform::SimAudioCapture capture{hardware};
    Platform platform{system, speech, audioFiles, capture, capture, ""};

    // A framework that knows English as en_US, the way it prints its own identifiers.
    void supportEnglish(bool installed)
    {
        speech.addSupportedLocale("en-US", platform::Locale{"en_US"});
        if (installed) speech.setInstalledLocales({platform::Locale{"en_US"}});
    }
};

// The speech journal of a job that ends its process: the forked child appends each call to a
// file that the test reads once the child is gone. Clock steps can be tied to calls, so that a
// job's "ms" values come out exact.
class ChildJournal {
public:
    explicit ChildJournal(SimulatedPlatform& simulated)
        : path_(::testing::TempDir() + "journal-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++))
    {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        simulated.speech.setObserver([this, &simulated](const std::string& call) {
            const std::string line = call + "\n";
            // A short write shows as a missing journal line, which the test then reports.
            (void)!::write(fd_, line.data(), line.size());
            for (const auto& [prefix, step] : steps_) {
                if (call.rfind(prefix, 0) == 0) simulated.system.advance(step);
            }
        });
    }
    ~ChildJournal()
    {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    ChildJournal(const ChildJournal&) = delete;
    ChildJournal& operator=(const ChildJournal&) = delete;

    // Moves the clock forward each time a call starting with the prefix is made.
    void advanceOn(const std::string& prefix, std::chrono::system_clock::duration step) { steps_[prefix] = step; }

    std::vector<std::string> lines() const
    {
        return linesOf(path_);
    }

private:
    static int& counter()
    {
        static int count = 0;
        return count;
    }

    std::string path_;
    int fd_ = -1;
    std::map<std::string, std::chrono::system_clock::duration> steps_;
};

}  // namespace ostrel::testing
