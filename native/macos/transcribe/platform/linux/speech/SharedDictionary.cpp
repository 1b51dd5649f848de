#include "platform/linux/speech/SharedDictionary.hpp"

#include <cmd_ln.h>
#include <pocketsphinx.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/linux/speech/EngineRecordFields.hpp"

// The engine's dictionary, model definition and triphone tables, exported by libpocketsphinx but
// declared only in headers it does not install; their records are opaque here.
extern "C" {
void* bin_mdef_read(cmd_ln_t* config, const char* path);
int bin_mdef_free(void* phones);
void* dict_init(cmd_ln_t* config, void* phones);
int dict_free(void* dictionary);
std::int32_t dict_wordid(void* dictionary, const char* word);
void* dict2pid_build(void* phones, void* dictionary);
int dict2pid_free(void* triphones);
}

namespace ostrel::platform {
namespace {

// The records as libpocketsphinx 5prealpha lays them out on 64-bit systems: the decoder, the
// dictionary and the triphone tables, each starting with its reference count.
static_assert(sizeof(void*) == 8, "the record layout below is the 64-bit one");
constexpr std::size_t referencesAt = 0x00;          // int refcount, in all three
constexpr std::size_t decoderConfigAt = 0x00;       // cmd_ln_t* config
constexpr std::size_t decoderReferencesAt = 0x08;   // int refcount
constexpr std::size_t decoderDictionaryAt = 0x18;   // dict_t* dict
constexpr std::size_t decoderTriphonesAt = 0x20;    // dict2pid_t* d2p
constexpr std::size_t decoderLogMathAt = 0x28;      // logmath_t* lmath
constexpr std::size_t decoderFieldsSize = 0x30;     // the part of the decoder read and written here
constexpr std::size_t phonesAt = 0x08;              // bin_mdef_t* mdef, in the dictionary and the tables
constexpr std::size_t dictionarySlotsAt = 0x20;     // int32 max_words
constexpr std::size_t dictionaryWordsAt = 0x24;     // int32 n_word
constexpr std::size_t dictionaryNoiseAt = 0x28;     // int32 filler_start, then filler_end
constexpr std::size_t dictionaryStartAt = 0x30;     // s3wid_t startwid, then finishwid and silwid
constexpr std::size_t dictionaryRecordSize = 0x40;
constexpr std::size_t triphonesDictionaryAt = 0x10; // dict_t* dict
constexpr std::size_t triphonesRecordSize = 0x38;

using engine::fieldOf;
using engine::holds;
using engine::setField;

// A dictionary record as dict_init leaves it: its reference count, its phones, and the ids of the
// words every dictionary has where the index says they are.
bool isDictionary(void* dictionary, int references, const void* phones)
{
    if (!holds(dictionary, dictionaryRecordSize) || fieldOf<int>(dictionary, referencesAt) != references) return false;
    if (fieldOf<const void*>(dictionary, phonesAt) != phones || phones == nullptr) return false;
    const auto words = fieldOf<std::int32_t>(dictionary, dictionaryWordsAt);
    if (words < 3 || words > fieldOf<std::int32_t>(dictionary, dictionarySlotsAt)) return false;
    const char* const distinguished[] = {"<s>", "</s>", "<sil>"};
    for (std::size_t index = 0; index < 3; ++index) {
        const std::int32_t id = dict_wordid(dictionary, distinguished[index]);
        if (id < 0 || id >= words || fieldOf<std::int32_t>(dictionary, dictionaryStartAt + 4 * index) != id) return false;
    }
    return true;
}

std::int32_t noiseWordsOf(const void* dictionary)
{
    return fieldOf<std::int32_t>(dictionary, dictionaryNoiseAt + 4) - fieldOf<std::int32_t>(dictionary, dictionaryNoiseAt) + 1;
}

bool isTriphonesOf(const void* triphones, const void* dictionary)
{
    return holds(triphones, triphonesRecordSize) && fieldOf<int>(triphones, referencesAt) == 1 &&
           fieldOf<const void*>(triphones, phonesAt) == fieldOf<const void*>(dictionary, phonesAt) &&
           fieldOf<const void*>(triphones, triphonesDictionaryAt) == dictionary;
}

// The first entry of a dictionary file, as the engine reads it (lines starting "##" or ";;" are
// comments).
std::string firstEntryOf(const std::string& path)
{
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("##", 0) == 0 || line.rfind(";;", 0) == 0) continue;
        const std::size_t begin = line.find_first_not_of(" \t\r");
        if (begin == std::string::npos) continue;
        return line.substr(begin, line.find_first_of(" \t\r", begin) - begin);
    }
    return {};
}

bool decoderKnows(ps_decoder_t* decoder, const std::string& word)
{
    char* pronunciation = ps_lookup_word(decoder, word.c_str());
    std::free(pronunciation);
    return pronunciation != nullptr;
}

}  // namespace

std::shared_ptr<const SharedDictionary> SharedDictionary::read(cmd_ln_t* config, const std::string& phonesPath)
{
    const char* dictionaryPath = cmd_ln_str_r(config, "-dict");
    if (dictionaryPath == nullptr) return nullptr;
    std::shared_ptr<SharedDictionary> shared(new SharedDictionary);
    shared->knownWord_ = firstEntryOf(dictionaryPath);
    shared->empty_ = LanguageModelDictionary::empty();
    if (shared->knownWord_.empty() || !shared->empty_) return nullptr;
    if ((shared->phones_ = bin_mdef_read(config, phonesPath.c_str())) == nullptr) return nullptr;
    if ((shared->dictionary_ = dict_init(config, shared->phones_)) == nullptr) return nullptr;
    if ((shared->triphones_ = dict2pid_build(shared->phones_, shared->dictionary_)) == nullptr) return nullptr;
    if (!shared->isLaidOutAsExpected()) return nullptr;
    return shared;
}

SharedDictionary::~SharedDictionary()
{
    // The tables hold a reference to the dictionary, and both to the phones.
    if (triphones_ != nullptr) dict2pid_free(triphones_);
    if (dictionary_ != nullptr) dict_free(dictionary_);
    if (phones_ != nullptr) bin_mdef_free(phones_);
}

bool SharedDictionary::isLaidOutAsExpected() const
{
    // Its own reference and the tables'.
    return isDictionary(dictionary_, 2, phones_) && isTriphonesOf(triphones_, dictionary_) &&
           dict_wordid(dictionary_, knownWord_.c_str()) >= 0;
}

SharedDictionary::Lent SharedDictionary::lendTo(ps_decoder_t* decoder) const
{
    if (!holds(decoder, decoderFieldsSize) || fieldOf<cmd_ln_t*>(decoder, decoderConfigAt) != ps_get_config(decoder) ||
        fieldOf<int>(decoder, decoderReferencesAt) != 1 ||
        fieldOf<logmath_t*>(decoder, decoderLogMathAt) != ps_get_logmath(decoder)) {
        return {};
    }
    void* const ownDictionary = fieldOf<void*>(decoder, decoderDictionaryAt);
    void* const ownTriphones = fieldOf<void*>(decoder, decoderTriphonesAt);
    // The decoder's reference and its tables'; the decoder does not know the word yet, so the
    // dictionary it reads is the empty one loaded with; and the noise words it read with it are as
    // many as this one's.
    if (!holds(ownDictionary, dictionaryRecordSize) || !isDictionary(ownDictionary, 2, fieldOf<const void*>(ownDictionary, phonesAt)) ||
        !isTriphonesOf(ownTriphones, ownDictionary) || decoderKnows(decoder, knownWord_) ||
        noiseWordsOf(ownDictionary) != noiseWordsOf(dictionary_)) {
        return {};
    }
    void* dictionary = std::calloc(1, dictionaryRecordSize);
    void* triphones = std::calloc(1, triphonesRecordSize);
    if (dictionary == nullptr || triphones == nullptr) {
        std::free(dictionary);
        std::free(triphones);
        return {};
    }
    std::memcpy(dictionary, dictionary_, dictionaryRecordSize);
    std::memcpy(triphones, triphones_, triphonesRecordSize);
    setField(triphones, triphonesDictionaryAt, dictionary);
    // The decoder's reference and the lender's: the engine's releases never reach zero, so it
    // never frees what the records point at.
    setField(dictionary, referencesAt, 2);
    setField(triphones, referencesAt, 2);
    setField(decoder, decoderDictionaryAt, dictionary);
    setField(decoder, decoderTriphonesAt, triphones);
    if (!decoderKnows(decoder, knownWord_)) {
        setField(decoder, decoderDictionaryAt, ownDictionary);
        setField(decoder, decoderTriphonesAt, ownTriphones);
        std::free(dictionary);
        std::free(triphones);
        return {};
    }
    // The tables release the dictionary they hold.
    dict2pid_free(ownTriphones);
    dict_free(ownDictionary);
    return Lent(dictionary, triphones);
}

SharedDictionary::Lent::~Lent()
{
    if (dictionary_ == nullptr) return;
    // Something still holding them would read freed memory: left allocated instead.
    if (fieldOf<int>(dictionary_, referencesAt) != 1 || fieldOf<int>(triphones_, referencesAt) != 1) return;
    std::free(dictionary_);
    std::free(triphones_);
}

SharedDictionary::Lent::Lent(Lent&& other) noexcept : dictionary_(other.dictionary_), triphones_(other.triphones_)
{
    other.dictionary_ = nullptr;
    other.triphones_ = nullptr;
}

SharedDictionary::Lent& SharedDictionary::Lent::operator=(Lent&& other) noexcept
{
    if (this != &other) {
        Lent released(std::move(*this));
        dictionary_ = other.dictionary_;
        triphones_ = other.triphones_;
        other.dictionary_ = nullptr;
        other.triphones_ = nullptr;
    }
    return *this;
}

}  // namespace ostrel::platform
