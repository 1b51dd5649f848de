#pragma once

// One language model read once for all the decoders of a model. A decoder's search writes into its
// language model as it scores (the histories it looked up last and their back-off weights, the
// weights it applies), so decoders in parallel threads cannot use one model. But the n-gram tables,
// the words and their index, about 30 MiB of en-US's 33, are only ever read: each decoder gets a
// copy of the model's small records of its own that points at the one set of tables.

#include <memory>
#include <mutex>
#include <string>

struct ngram_model_s;
struct cmd_ln_s;
struct logmath_s;

namespace ostrel::platform {

class SharedLanguageModel {
public:
    // A model of one decoder's own over the shared tables. The decoder must have let go of it
    // (ps_free) before it is destroyed.
    class Copy {
    public:
        Copy() = default;
        explicit Copy(ngram_model_s* model) : model_(model) {}
        ~Copy();
        Copy(Copy&& other) noexcept : model_(other.model_) { other.model_ = nullptr; }
        Copy& operator=(Copy&& other) noexcept;

        ngram_model_s* model() const { return model_; }

    private:
        ngram_model_s* model_ = nullptr;
    };

    // Reads the model as a decoder with this configuration would. No value when the engine cannot
    // read it, or when its records are not laid out as in the engine version this was written
    // against (checked with the engine's own accessors, then by scoring n-grams through a copy):
    // each decoder then reads the model itself.
    static std::shared_ptr<const SharedLanguageModel> read(const std::string& path, cmd_ln_s* config);
    ~SharedLanguageModel();
    SharedLanguageModel(const SharedLanguageModel&) = delete;
    SharedLanguageModel& operator=(const SharedLanguageModel&) = delete;

    // Safe to call from several threads at once.
    Copy copy() const;

    // A search's set of models reading the word map all decoders share.
    class LentWordMap {
    public:
        LentWordMap() = default;
        explicit LentWordMap(ngram_model_s* set) : set_(set) {}
        LentWordMap(LentWordMap&& other) noexcept : set_(other.set_) { other.set_ = nullptr; }
        LentWordMap& operator=(LentWordMap&& other) noexcept;

        explicit operator bool() const { return set_ != nullptr; }
        // Leaves the set with an empty map of its own, so that freeing the decoder frees nothing
        // shared; to be called before the decoder is freed.
        void giveBack();

    private:
        ngram_model_s* set_ = nullptr;
    };

    // A decoder's search wraps the copy in a set of models with a map of its own from the
    // dictionary's words to the model's: the words again, an index of them and their ids, 6 MiB a
    // decoder for en-US, the same in every decoder of a model. The first set lent one (over copy,
    // with the map the engine just built) gives its map to be kept; every later one, once its own
    // holds the same words and ids, reads the kept one instead and its own is freed. An empty
    // value, and the set unchanged, when the set is not laid out as expected or maps otherwise.
    // Safe to call from several threads at once.
    LentWordMap lendWordMapTo(ngram_model_s* set, const Copy& copy) const;

private:
    struct WordMap;

    SharedLanguageModel(ngram_model_s* model, logmath_s* logMath);
    bool isLaidOutAsExpected() const;
    bool scoresAlikeThroughACopy() const;

    ngram_model_s* model_;
    // The model only borrows it.
    logmath_s* logMath_;
    mutable std::mutex wordMapMade_;
    mutable std::unique_ptr<const WordMap> wordMap_;
};

}  // namespace ostrel::platform
