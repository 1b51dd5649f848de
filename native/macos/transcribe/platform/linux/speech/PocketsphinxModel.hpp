#pragma once

// One locale's model and the decoders loaded from it. Loading takes about half a second of CPU,
// so a decoder handed back is kept for the next user instead of being freed.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/speech/LanguageModelDictionary.hpp"
#include "platform/linux/speech/PocketsphinxDecoder.hpp"

namespace ostrel::platform {

// The parts of a model folder laid out as the distribution's package lays out en-US: an acoustic
// model folder (mdef, means, variances, transition_matrices, feat.params, noisedict), a language
// model "*.lm.bin" (a "*-phone.lm.bin" is the phonetic one, not words) and a "*.dict" dictionary.
// No value when a part is missing.
std::optional<PocketsphinxModelFiles> modelFilesIn(const std::string& folder);

class PocketsphinxModel {
public:
    // A model whose folder may not hold one (yet): it is looked for at each question.
    explicit PocketsphinxModel(std::string folder) : folder_(std::move(folder)) {}

    const std::string& folder() const { return folder_; }
    // True when every file the decoder needs is on disk.
    bool isInstalled() const { return modelFilesIn(folder_).has_value(); }
    // A kept decoder, or a newly loaded one; no value when the model is missing, damaged or cannot
    // be loaded. Safe to call from several threads at once: they load in parallel.
    std::unique_ptr<PocketsphinxDecoder> takeDecoder();
    // Whether the model's files passed the check of their structure and, for parts in a form the
    // check does not read, a trial load in a forked child (done once). The child of a process
    // whose other threads hold locks (allocators) can hang, so callers that start threads ask this
    // first, while they are still the only thread using the model.
    bool isTrusted();
    void returnDecoder(std::unique_ptr<PocketsphinxDecoder> decoder);

private:
    std::string folder_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<PocketsphinxDecoder>> idle_;
    // The files, once they passed the check, once per process; their dictionary is the cut one
    // where the language model's words are known.
    std::once_flag tried_;
    std::optional<PocketsphinxModelFiles> trusted_;
    std::optional<LanguageModelDictionary> dictionary_;
    // Read by the first decoder to load, shared by all (each decoder keeps them alive while it lives).
    std::once_flag sharedPartsRead_;
    std::shared_ptr<const SharedLanguageModel> languageModel_;
    std::shared_ptr<const SharedDictionary> sharedDictionary_;
};

}  // namespace ostrel::platform
