/*
 * Forwards audio file calls to an object made by a module opened with dlopen. The calls that open
 * files or make converters, and load() too, go through loaded(), which attempts the load once, on
 * whichever call comes first, and afterwards gives the same pointer or null. A failed load is
 * therefore final for this object.
 */
#include "platform/linux/system/ModuleAudioFiles.hpp"

#include <dlfcn.h>
#include <sys/resource.h>

#include <optional>
#include <system_error>
#include <utility>

#include "platform/ffmpeg-module/AudioFilesModule.hpp"
#include "platform/linux/system/ExecutableFolder.hpp"

namespace ostrel::platform {

ModuleAudioFiles::ModuleAudioFiles(std::filesystem::path pathFromExecutable)
    : pathFromExecutable_(std::move(pathFromExecutable))
{
}

bool ModuleAudioFiles::load()
{
    return loaded() != nullptr;
}

AudioFiles* ModuleAudioFiles::loaded()
{
    // Concurrent first callers wait here until the one attempt has finished, so they all see
    // files_ settled.
    std::call_once(loading_, [this] {
        const std::optional<std::filesystem::path> path = besideExecutable(pathFromExecutable_);
        if (!path) return;
        // Local, so that the module's many libraries cannot interpose on the executable's symbols.
        void* module = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            // The loader gives no error code, only text; under an address-space cap, the module's
            // dozens of FFmpeg libraries are what does not fit.
            struct rlimit limit {};
            std::error_code error;
            // Inferred from two facts: a finite limit is set and the module file exists, so a
            // missing module is not reported as a lack of memory. The error_code overload matters,
            // as an exception leaving call_once would let the next call try again.
            lackedMemory_ = getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                            std::filesystem::is_regular_file(*path, error);
            return;
        }
        const auto make = reinterpret_cast<MakeAudioFiles>(dlsym(module, kMakeAudioFilesSymbol));
        if (make != nullptr) files_.reset(make());
        // Closed only when the symbol is missing or the factory gives null, since nothing from the
        // module is in use then.
        if (files_ == nullptr) dlclose(module);
    });
    return files_.get();
}

std::unique_ptr<AudioFileReader> ModuleAudioFiles::openForReading(const std::string& path)
{
    AudioFiles* files = loaded();
    return files != nullptr ? files->openForReading(path) : nullptr;
}

std::unique_ptr<AudioFileWriter> ModuleAudioFiles::openForWriting(const std::string& path,
                                                                 const AudioFileSettings& settings,
                                                                 SampleType commonFormat, bool interleaved)
{
    AudioFiles* files = loaded();
    return files != nullptr ? files->openForWriting(path, settings, commonFormat, interleaved) : nullptr;
}

std::unique_ptr<AudioConverter> ModuleAudioFiles::makeConverter(const AudioFormat& from, const AudioFormat& to)
{
    AudioFiles* files = loaded();
    return files != nullptr ? files->makeConverter(from, to) : nullptr;
}

}  // namespace ostrel::platform
