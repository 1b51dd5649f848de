#include "platform/linux/speech/PocketsphinxModel.hpp"

#include <malloc.h>

#include <filesystem>
#include <system_error>

namespace ostrel::platform {
namespace {

// Decoders loading at once in different threads grow glibc's per-thread heaps in small steps, each
// step an mprotect that serialises on the process's memory map: 15 parallel loads took 7.6 s
// instead of 0.5 s. Growing heaps in 128 MiB steps of address space (touched only when used)
// brings that down to about 1 s.
void growHeapsInLargeSteps()
{
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_TOP_PAD, 128 << 20); });
}

bool isFile(const std::string& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

PocketsphinxModel::PocketsphinxModel(const std::string& root)
{
    const std::filesystem::path base(root);
    files_.acousticModel = (base / "en-us").string();
    files_.languageModel = (base / "en-us.lm.bin").string();
    files_.dictionary = (base / "cmudict-en-us.dict").string();
    files_.noiseDictionary = (base / "en-us" / "noisedict").string();
}

bool PocketsphinxModel::isInstalled() const
{
    const std::filesystem::path acoustic(files_.acousticModel);
    for (const char* part : {"mdef", "means", "variances", "transition_matrices", "feat.params"}) {
        if (!isFile((acoustic / part).string())) return false;
    }
    return isFile(files_.languageModel) && isFile(files_.dictionary) && isFile(files_.noiseDictionary);
}

std::unique_ptr<PocketsphinxDecoder> PocketsphinxModel::takeDecoder()
{
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            std::unique_ptr<PocketsphinxDecoder> decoder = std::move(idle_.back());
            idle_.pop_back();
            return decoder;
        }
    }
    if (!isInstalled()) return nullptr;
    growHeapsInLargeSteps();
    return PocketsphinxDecoder::load(files_);
}

void PocketsphinxModel::returnDecoder(std::unique_ptr<PocketsphinxDecoder> decoder)
{
    if (!decoder) return;
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(decoder));
}

}  // namespace ostrel::platform
