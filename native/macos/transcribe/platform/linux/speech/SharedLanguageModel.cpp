#include "platform/linux/speech/SharedLanguageModel.hpp"

#include <cmd_ln.h>
#include <logmath.h>
#include <ngram_model.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ostrel::platform {
namespace {

// The engine's records as libsphinxbase 5prealpha lays them out on 64-bit systems (they are not in
// its public headers): the trie language model, whose first part is the common n-gram model
// record, and the trie's own record, which holds the pointers to the tables and then the caches.
static_assert(sizeof(void*) == 8, "the record layout below is the 64-bit one");
constexpr std::size_t modelRecordSize = 0x68;
constexpr std::size_t referencesAt = 0x00;  // int refcount
constexpr std::size_t countsAt = 0x08;      // uint32* n_counts
constexpr std::size_t wordCountAt = 0x14;   // int32 n_words
constexpr std::size_t orderAt = 0x18;       // uint8 n
constexpr std::size_t logMathAt = 0x20;     // logmath_t* lmath (borrowed)
constexpr std::size_t wordsAt = 0x38;       // char** word_str
constexpr std::size_t trieAt = 0x60;        // lm_trie_t* trie
constexpr std::size_t trieRecordSize = 0x60;

template <typename Field>
Field fieldOf(const void* record, std::size_t at)
{
    Field value;
    std::memcpy(&value, static_cast<const unsigned char*>(record) + at, sizeof(Field));
    return value;
}

template <typename Field>
void setField(void* record, std::size_t at, Field value)
{
    std::memcpy(static_cast<unsigned char*>(record) + at, &value, sizeof(Field));
}

}  // namespace

std::shared_ptr<const SharedLanguageModel> SharedLanguageModel::read(const std::string& path, cmd_ln_t* config)
{
    // The decoder's own log base; without its table of additions, which a single model never uses.
    logmath_t* logMath = logmath_init(cmd_ln_float32_r(config, "-logbase"), 0, FALSE);
    if (logMath == nullptr) return nullptr;
    ngram_model_t* model = ngram_model_read(config, path.c_str(), NGRAM_AUTO, logMath);
    if (model == nullptr) {
        logmath_free(logMath);
        return nullptr;
    }
    std::shared_ptr<SharedLanguageModel> shared(new SharedLanguageModel(model, logMath));
    if (!shared->isLaidOutAsExpected() || !shared->scoresAlikeThroughACopy()) return nullptr;
    return shared;
}

SharedLanguageModel::~SharedLanguageModel()
{
    ngram_model_free(model_);
    logmath_free(logMath_);
}

bool SharedLanguageModel::isLaidOutAsExpected() const
{
    // Every field read or written through the layout is compared with what the engine's accessors
    // say, so a library laid out otherwise is caught here rather than in a decoder.
    const auto* counts = fieldOf<const std::uint32_t*>(model_, countsAt);
    const auto words = fieldOf<std::int32_t>(model_, wordCountAt);
    char* const* names = fieldOf<char* const*>(model_, wordsAt);
    if (fieldOf<int>(model_, referencesAt) != 1 || counts != ngram_model_get_counts(model_) || counts == nullptr) return false;
    if (fieldOf<std::uint8_t>(model_, orderAt) != ngram_model_get_size(model_)) return false;
    if (words < 1 || std::uint32_t(words) != counts[0] || names == nullptr) return false;
    if (names[0] != ngram_word(model_, 0) || names[words - 1] != ngram_word(model_, words - 1)) return false;
    return fieldOf<logmath_t*>(model_, logMathAt) == logMath_ && fieldOf<void*>(model_, trieAt) != nullptr;
}

bool SharedLanguageModel::scoresAlikeThroughACopy() const
{
    const Copy copy = this->copy();
    if (copy.model() == nullptr) return false;
    const auto words = std::uint32_t(ngram_model_get_counts(model_)[0]);
    std::uint32_t state = 1;
    const auto anyWord = [&] {
        state = state * 1664525u + 1013904223u;
        return std::int32_t((state >> 8) % words);
    };
    // Histories repeat, as in a search, so the copy's caches are read as well as filled.
    std::int32_t history[2] = {anyWord(), anyWord()};
    for (int trial = 0; trial < 4000; ++trial) {
        if (trial % 3 == 0) history[trial % 2] = anyWord();
        const std::int32_t word = anyWord();
        std::int32_t usedByModel = 0;
        std::int32_t usedByCopy = 0;
        if (ngram_tg_score(model_, word, history[0], history[1], &usedByModel) !=
                ngram_tg_score(copy.model(), word, history[0], history[1], &usedByCopy) ||
            usedByModel != usedByCopy) {
            return false;
        }
        if (ngram_bg_score(model_, word, history[0], &usedByModel) !=
                ngram_bg_score(copy.model(), word, history[0], &usedByCopy) ||
            usedByModel != usedByCopy) {
            return false;
        }
    }
    return true;
}

SharedLanguageModel::Copy SharedLanguageModel::copy() const
{
    void* record = std::calloc(1, modelRecordSize);
    void* trie = std::calloc(1, trieRecordSize);
    if (record == nullptr || trie == nullptr) {
        std::free(record);
        std::free(trie);
        return {};
    }
    std::memcpy(record, model_, modelRecordSize);
    std::memcpy(trie, fieldOf<void*>(model_, trieAt), trieRecordSize);
    setField(record, trieAt, trie);
    // The copy's one reference is its owner's: a decoder takes and drops its own, and never frees it.
    setField(record, referencesAt, 1);
    auto* model = static_cast<ngram_model_t*>(record);
    // Empties the copy's caches.
    ngram_model_flush(model);
    return Copy(model);
}

SharedLanguageModel::Copy::~Copy()
{
    if (model_ == nullptr) return;
    // Something still holding it would read freed memory: left allocated instead.
    if (fieldOf<int>(model_, referencesAt) != 1) return;
    std::free(fieldOf<void*>(model_, trieAt));
    std::free(model_);
}

SharedLanguageModel::Copy& SharedLanguageModel::Copy::operator=(Copy&& other) noexcept
{
    if (this != &other) {
        Copy released(std::move(*this));
        model_ = other.model_;
        other.model_ = nullptr;
    }
    return *this;
}

}  // namespace ostrel::platform
