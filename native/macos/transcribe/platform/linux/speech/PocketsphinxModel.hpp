#pragma once

// The installed model and the decoders loaded from it. Loading takes about half a second of CPU,
// so a decoder handed back is kept for the next user instead of being freed.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/speech/PocketsphinxDecoder.hpp"

namespace ostrel::platform {

class PocketsphinxModel {
public:
    explicit PocketsphinxModel(const std::string& root);

    // True when every file the decoder needs is on disk.
    bool isInstalled() const;
    // A kept decoder, or a newly loaded one; no value when the model cannot be loaded. Safe to
    // call from several threads at once: they load in parallel.
    std::unique_ptr<PocketsphinxDecoder> takeDecoder();
    void returnDecoder(std::unique_ptr<PocketsphinxDecoder> decoder);

private:
    PocketsphinxModelFiles files_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<PocketsphinxDecoder>> idle_;
};

}  // namespace ostrel::platform
