#include "platform/linux/speech/SharedLanguageModel.hpp"

#include <ckd_alloc.h>
#include <cmd_ln.h>
#include <hash_table.h>
#include <logmath.h>
#include <ngram_model.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/linux/speech/EngineRecordFields.hpp"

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
// The set of models a search wraps its model in, whose first part is the common record too.
constexpr std::size_t classCountAt = 0x19;  // uint8 n_classes
constexpr std::size_t writableAt = 0x1a;    // uint8 writable: the word strings are the model's own
constexpr std::size_t indexAt = 0x40;       // hash_table_t* wid
constexpr std::size_t setModelCountAt = 0x60;  // int32 n_models
constexpr std::size_t setModelsAt = 0x68;      // ngram_model_t** lms
constexpr std::size_t setWordIdsAt = 0x80;     // int32** widmap: [word][model]
constexpr std::size_t setRecordSize = 0x88;

using engine::holds;

using engine::fieldOf;
using engine::setField;

// A set over the one model given, with a map of words of its own that the index finds.
bool isSetOver(ngram_model_t* set, const ngram_model_t* model)
{
    if (!holds(set, setRecordSize)) return false;
    if (fieldOf<int>(set, referencesAt) != 1 || fieldOf<std::int32_t>(set, setModelCountAt) != 1) return false;
    auto* const* models = fieldOf<ngram_model_t* const*>(set, setModelsAt);
    if (!holds(models, sizeof *models) || models[0] != model || fieldOf<std::uint8_t>(set, orderAt) != ngram_model_get_size(set)) {
        return false;
    }
    if (fieldOf<std::uint8_t>(set, classCountAt) != 0 || fieldOf<std::uint8_t>(set, writableAt) != 1) return false;
    const auto words = fieldOf<std::int32_t>(set, wordCountAt);
    char* const* names = fieldOf<char* const*>(set, wordsAt);
    std::int32_t* const* ids = fieldOf<std::int32_t* const*>(set, setWordIdsAt);
    // The ids are one row per word over one block of all of them, a model's id each.
    if (words < 1 || !holds(names, std::size_t(words) * sizeof *names) || fieldOf<void*>(set, indexAt) == nullptr ||
        !holds(ids, std::size_t(words) * sizeof *ids) || !holds(ids[0], std::size_t(words) * sizeof **ids)) {
        return false;
    }
    for (const std::int32_t word : {0, words / 2, words - 1}) {
        if (names[word] != ngram_word(set, word) || ngram_wid(set, names[word]) != word) return false;
        if (ids[word] != ids[0] + word || ids[word][0] != ngram_wid(const_cast<ngram_model_t*>(model), names[word])) return false;
    }
    return true;
}

// The set finds the map's words through its own accessors.
bool readsMap(ngram_model_t* set, char* const* words, std::int32_t count)
{
    for (const std::int32_t word : {0, count / 2, count - 1}) {
        if (ngram_word(set, word) != words[word] || ngram_wid(set, words[word]) != word) return false;
    }
    return true;
}

}  // namespace

// The words of a set, their index and their ids in its one model, as the engine made them for the
// first set lent the map.
struct SharedLanguageModel::WordMap {
    std::int32_t count = 0;
    char** words = nullptr;
    hash_table_t* index = nullptr;
    std::int32_t** ids = nullptr;

    WordMap() = default;
    WordMap(const WordMap&) = delete;
    WordMap& operator=(const WordMap&) = delete;
    ~WordMap()
    {
        for (std::int32_t word = 0; word < count; ++word) std::free(words[word]);
        std::free(words);
        hash_table_free(index);
        ckd_free_2d(ids);
    }

    // The set's own: it goes on reading them, and they are freed with the map.
    static std::unique_ptr<const WordMap> takenFrom(ngram_model_t* set)
    {
        auto map = std::make_unique<WordMap>();
        map->count = fieldOf<std::int32_t>(set, wordCountAt);
        map->words = fieldOf<char**>(set, wordsAt);
        map->index = fieldOf<hash_table_t*>(set, indexAt);
        map->ids = fieldOf<std::int32_t**>(set, setWordIdsAt);
        return map;
    }

    bool isMapOf(ngram_model_t* set) const
    {
        if (fieldOf<std::int32_t>(set, wordCountAt) != count) return false;
        char* const* names = fieldOf<char* const*>(set, wordsAt);
        std::int32_t* const* setIds = fieldOf<std::int32_t* const*>(set, setWordIdsAt);
        for (std::int32_t word = 0; word < count; ++word) {
            if (std::strcmp(names[word], words[word]) != 0 || setIds[word][0] != ids[word][0]) return false;
        }
        return true;
    }
};

SharedLanguageModel::SharedLanguageModel(ngram_model_t* model, logmath_t* logMath) : model_(model), logMath_(logMath) {}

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
    if (!holds(model_, modelRecordSize)) return false;
    const auto* counts = fieldOf<const std::uint32_t*>(model_, countsAt);
    const auto words = fieldOf<std::int32_t>(model_, wordCountAt);
    char* const* names = fieldOf<char* const*>(model_, wordsAt);
    if (fieldOf<int>(model_, referencesAt) != 1 || counts != ngram_model_get_counts(model_) || counts == nullptr) return false;
    if (fieldOf<std::uint8_t>(model_, orderAt) != ngram_model_get_size(model_)) return false;
    if (words < 1 || std::uint32_t(words) != counts[0] || !holds(names, std::size_t(words) * sizeof *names)) return false;
    if (names[0] != ngram_word(model_, 0) || names[words - 1] != ngram_word(model_, words - 1)) return false;
    // Copied whole into every decoder's copy.
    return fieldOf<logmath_t*>(model_, logMathAt) == logMath_ && holds(fieldOf<void*>(model_, trieAt), trieRecordSize);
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

SharedLanguageModel::LentWordMap SharedLanguageModel::lendWordMapTo(ngram_model_t* set, const Copy& copy) const
{
    if (copy.model() == nullptr || !isSetOver(set, copy.model())) return {};
    const WordMap* map = nullptr;
    {
        std::lock_guard lock(wordMapMade_);
        if (!wordMap_) {
            wordMap_ = WordMap::takenFrom(set);
            return LentWordMap(set);
        }
        map = wordMap_.get();
    }
    if (!map->isMapOf(set)) return {};
    const auto count = fieldOf<std::int32_t>(set, wordCountAt);
    char** ownWords = fieldOf<char**>(set, wordsAt);
    auto* ownIndex = fieldOf<hash_table_t*>(set, indexAt);
    auto** ownIds = fieldOf<std::int32_t**>(set, setWordIdsAt);
    setField(set, wordsAt, map->words);
    setField(set, indexAt, map->index);
    setField(set, setWordIdsAt, map->ids);
    if (!readsMap(set, map->words, count)) {
        setField(set, wordsAt, ownWords);
        setField(set, indexAt, ownIndex);
        setField(set, setWordIdsAt, ownIds);
        return {};
    }
    for (std::int32_t word = 0; word < count; ++word) std::free(ownWords[word]);
    std::free(ownWords);
    hash_table_free(ownIndex);
    ckd_free_2d(ownIds);
    return LentWordMap(set);
}

void SharedLanguageModel::LentWordMap::giveBack()
{
    if (set_ == nullptr) return;
    // What the engine frees of the set then: no words, and an index and ids it skips.
    setField(set_, wordCountAt, std::int32_t(0));
    setField(set_, wordsAt, static_cast<char**>(nullptr));
    setField(set_, indexAt, static_cast<hash_table_t*>(nullptr));
    setField(set_, setWordIdsAt, static_cast<std::int32_t**>(nullptr));
    set_ = nullptr;
}

SharedLanguageModel::LentWordMap& SharedLanguageModel::LentWordMap::operator=(LentWordMap&& other) noexcept
{
    if (this != &other) {
        giveBack();
        set_ = other.set_;
        other.set_ = nullptr;
    }
    return *this;
}

}  // namespace ostrel::platform
