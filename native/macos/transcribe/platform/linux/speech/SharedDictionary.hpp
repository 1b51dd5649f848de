#pragma once

// One pronunciation dictionary and its triphone tables built once for all the decoders of a model.
// Each decoder would otherwise build its own, about 10 MiB for en-US's cut dictionary, though its
// search only ever reads them. A decoder loads with an empty dictionary instead, then gets records
// of its own (the engine counts references in them) that point at the one set of entries, word
// index and tables.

#include <memory>
#include <optional>
#include <string>

#include "platform/linux/speech/LanguageModelDictionary.hpp"

struct cmd_ln_s;
struct ps_decoder_s;

namespace ostrel::platform {

class SharedDictionary {
public:
    // The records one decoder reads instead of its own. The decoder must have let go of them
    // (ps_free) before they are destroyed.
    class Lent {
    public:
        Lent() = default;
        Lent(void* dictionary, void* triphones) : dictionary_(dictionary), triphones_(triphones) {}
        ~Lent();
        Lent(Lent&& other) noexcept;
        Lent& operator=(Lent&& other) noexcept;

        explicit operator bool() const { return dictionary_ != nullptr; }

    private:
        void* dictionary_ = nullptr;
        void* triphones_ = nullptr;
    };

    // Builds the dictionary (with its noise words) for the phones of the model definition at
    // phonesPath as a decoder with this configuration ("-dict", "-fdict") would. No value when the
    // engine cannot build it, or when its records are not laid out as in the engine version this
    // was written against: each decoder then builds its own.
    static std::shared_ptr<const SharedDictionary> read(cmd_ln_s* config, const std::string& phonesPath);
    ~SharedDictionary();
    SharedDictionary(const SharedDictionary&) = delete;
    SharedDictionary& operator=(const SharedDictionary&) = delete;

    // The dictionary a decoder that is to take this one loads with: an empty one, so that loading
    // builds next to nothing.
    const std::string& emptyDictionaryPath() const { return empty_->path(); }

    // Makes a decoder loaded with the empty dictionary, before it has a search, read this one: its
    // own empty records are freed and the lent ones take their place. An empty value, and the
    // decoder unchanged, when its records are not laid out as expected or it does not then find
    // the dictionary's words. Safe to call from several threads at once.
    Lent lendTo(ps_decoder_s* decoder) const;

private:
    SharedDictionary() = default;
    bool isLaidOutAsExpected() const;

    void* phones_ = nullptr;
    void* dictionary_ = nullptr;
    void* triphones_ = nullptr;
    std::optional<LanguageModelDictionary> empty_;
    // A word the dictionary holds, looked up through a decoder once it has been lent the dictionary.
    std::string knownWord_;
};

}  // namespace ostrel::platform
