#pragma once

// One language model read once for all the decoders of a model. A decoder's search writes into its
// language model as it scores (the histories it looked up last and their back-off weights, the
// weights it applies), so decoders in parallel threads cannot use one model. But the n-gram tables,
// the words and their index, about 30 MiB of en-US's 33, are only ever read: each decoder gets a
// copy of the model's small records of its own that points at the one set of tables.

#include <memory>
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

private:
    SharedLanguageModel(ngram_model_s* model, logmath_s* logMath) : model_(model), logMath_(logMath) {}
    bool isLaidOutAsExpected() const;
    bool scoresAlikeThroughACopy() const;

    ngram_model_s* model_;
    // The model only borrows it.
    logmath_s* logMath_;
};

}  // namespace ostrel::platform
