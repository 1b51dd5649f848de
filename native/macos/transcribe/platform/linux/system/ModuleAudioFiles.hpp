#pragma once

// The audio files of a module loaded on first use: FFmpeg's libraries take most of a run's
// start-up, and most jobs never open an audio file. When the module cannot be loaded every call
// answers no value, as for a file that cannot be read; nothing is printed.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/AudioFiles.hpp"

namespace ostrel::platform {

class ModuleAudioFiles final : public AudioFiles {
public:
    // The module's path relative to the running executable's folder (see ExecutableFolder.hpp).
    explicit ModuleAudioFiles(std::filesystem::path pathFromExecutable);

    // Loads the module now, for a process that is about to lose the right to read it. Only the
    // first load (or first use) tries; false when the module is not available.
    bool load();
    // The module's libraries could not all be mapped under an address-space limit (ulimit -v).
    bool lackedMemory() const override { return lackedMemory_; }

    std::unique_ptr<AudioFileReader> openForReading(const std::string& path) override;
    std::unique_ptr<AudioFileWriter> openForWriting(const std::string& path, const AudioFileSettings& settings,
                                                   SampleType commonFormat, bool interleaved) override;
    std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) override;

private:
    AudioFiles* loaded();

    const std::filesystem::path pathFromExecutable_;
    std::once_flag loading_;
    // The module is never unloaded: this object's code and the objects it hands out live in it.
    std::unique_ptr<AudioFiles> files_;
    bool lackedMemory_ = false;
};

}  // namespace ostrel::platform
