#include "platform/linux/speech/PocketsphinxModel.hpp"

#include "platform/linux/speech/modelcheck/PocketsphinxModelCheck.hpp"

#include <err.h>
#include <malloc.h>
#include <pocketsphinx.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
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

bool isFile(const std::filesystem::path& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool isAcousticModel(const std::filesystem::path& folder)
{
    for (const char* part : {"mdef", "means", "variances", "transition_matrices", "feat.params", "noisedict"}) {
        if (!isFile(folder / part)) return false;
    }
    return true;
}

// The engine ends the process (exit or abort) on faults inside the parts the check does not read.
// Those parts are first loaded in a child that ends at once: the acoustic model with the
// dictionary and, unless the language model is among them, a keyword search instead of it.
bool modelLoadsInAChild(const PocketsphinxModelFiles& files, bool withLanguageModel)
{
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // Whatever a failing load prints (the C library's abort message goes to the terminal
        // when there is one) must not reach the caller's output.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setsid();
        close(1);
        close(2);
        // A damaged model is expected to crash the load: the child dies of it quietly, with no
        // crash handler (a sanitizer's included) reporting it.
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        for (const int fatal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(fatal, &plain, nullptr);
        err_set_logfp(nullptr);
        cmd_ln_t* config =
            withLanguageModel
                ? cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files.acousticModel.c_str(), "-dict",
                              files.dictionary.c_str(), "-lm", files.languageModel.c_str(), nullptr)
                : cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files.acousticModel.c_str(), "-dict",
                              files.dictionary.c_str(), "-keyphrase", "<sil>", nullptr);
        _exit(config != nullptr && ps_init(config) != nullptr ? 0 : 1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::optional<PocketsphinxModelFiles> modelFilesIn(const std::string& folder)
{
    std::error_code error;
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        entries.push_back(entry->path());
    }
    if (error) return std::nullopt;
    std::sort(entries.begin(), entries.end());
    PocketsphinxModelFiles files;
    for (const std::filesystem::path& path : entries) {
        const std::string name = path.filename().string();
        if (files.acousticModel.empty() && std::filesystem::is_directory(path, error) && isAcousticModel(path)) {
            files.acousticModel = path.string();
            files.noiseDictionary = (path / "noisedict").string();
        } else if (files.languageModel.empty() && endsWith(name, ".lm.bin") && !endsWith(name, "-phone.lm.bin") &&
                   isFile(path)) {
            files.languageModel = path.string();
        } else if (files.dictionary.empty() && endsWith(name, ".dict") && isFile(path)) {
            files.dictionary = path.string();
        }
    }
    if (files.acousticModel.empty() || files.languageModel.empty() || files.dictionary.empty()) return std::nullopt;
    return files;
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
    if (!isTrusted()) return nullptr;
    growHeapsInLargeSteps();
    // Built against an engine release whose records were not checked, every decoder reads its own.
    if constexpr (OSTREL_SHARE_ENGINE_RECORDS) {
        std::call_once(sharedPartsRead_, [this] {
            languageModel_ = PocketsphinxDecoder::readLanguageModel(*trusted_);
            sharedDictionary_ = PocketsphinxDecoder::readDictionary(*trusted_);
        });
    }
    std::unique_ptr<PocketsphinxDecoder> decoder = PocketsphinxDecoder::load(*trusted_, languageModel_, sharedDictionary_);
    // Loading frees much of what it built on the way (the search's word maps before the shared
    // one, the engine's scratch tables), and decoding does not reuse all of it: handing the free
    // pages back lowered the peak of 15 decoders on the 10-minute recording from 694 to 610 MiB.
    malloc_trim(0);
    return decoder;
}

bool PocketsphinxModel::isTrusted()
{
    std::call_once(tried_, [this] {
        std::optional<PocketsphinxModelFiles> files = modelFilesIn(folder_);
        if (!files) return;
        const PocketsphinxModelCheck check = checkPocketsphinxModel(*files);
        if (!check.isSound()) return;
        if (check.needsTrialLoad && !modelLoadsInAChild(*files, check.languageModelUnchecked)) return;
        dictionary_ = LanguageModelDictionary::cut(files->dictionary, check.languageModelWords);
        if (dictionary_) files->dictionary = dictionary_->path();
        trusted_ = std::move(files);
    });
    return trusted_.has_value();
}

void PocketsphinxModel::returnDecoder(std::unique_ptr<PocketsphinxDecoder> decoder)
{
    if (!decoder) return;
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(decoder));
}

}  // namespace ostrel::platform
