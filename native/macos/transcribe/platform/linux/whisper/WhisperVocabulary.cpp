/*
 * Builds a vocabulary from three JSON files and turns tokens back into text. load() first settles
 * the special token ids, since the end-of-text id fixes how many text tokens there are, then
 * decodes each text key into raw bytes, and last collects the suppression lists, alignment heads
 * and languages. After that bytesOf() and text() are plain lookups. Missing optional fields leave
 * defaults, while a missing file or an impossible order of ids fails the whole load.
 */
#include "platform/linux/whisper/WhisperVocabulary.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

namespace ostrel::platform::whisper {
namespace {

using Json = nlohmann::json;

// Byte-level BPE writes every byte as a printable character: the printable Latin-1 bytes as
// themselves, the others as U+0100 on, in byte order. Entry c holds the byte character c stands
// for, or -1.
constexpr std::size_t byteCharacters = 0x100 + 68;

std::array<int, byteCharacters> bytesOfCharacters()
{
    std::array<int, byteCharacters> table{};
    table.fill(-1);
    int next = 0x100;
    for (int byte = 0; byte < 0x100; ++byte) {
        // The bytes that are not printable here are 0x00 to 0x20, 0x7F to 0xA0 and 0xAD, which
        // makes 33 + 34 + 1 = 68, the extra room in the table. The space, 0x20, is the 33rd of
        // them and so is written as U+0120.
        const bool printable = (byte >= '!' && byte <= '~') || (byte >= 0xA1 && byte <= 0xAC) || byte >= 0xAE;
        table[std::size_t(printable ? byte : next++)] = byte;
    }
    return table;
}

// The bytes a vocabulary key spells; none when it holds a character outside the table.
std::optional<std::string> keyBytes(const std::string& key, const std::array<int, byteCharacters>& table)
{
    std::string bytes;
    for (std::size_t index = 0; index < key.size();) {
        const auto lead = static_cast<unsigned char>(key[index]);
        std::uint32_t character = lead;
        std::size_t length = 1;
        // The table ends at U+0143, so one or two UTF-8 bytes are enough and longer sequences are
        // refused below. The bytes C4 A0 give 4 << 6 | 0x20 = 0x120, which the table turns back
        // into a space.
        if ((lead & 0xE0) == 0xC0 && index + 1 < key.size()) {
            character = (lead & 0x1Fu) << 6 | (static_cast<unsigned char>(key[index + 1]) & 0x3Fu);
            length = 2;
        } else if (lead >= 0x80) {
            return std::nullopt;
        }
        // Some characters inside the table's range stand for no byte, a literal space among them,
        // and they fail the key as well.
        if (character >= byteCharacters || table[character] < 0) return std::nullopt;
        bytes += char(table[character]);
        index += length;
    }
    return bytes;
}

std::optional<Json> readJson(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    // The last argument turns exceptions off, so malformed JSON comes back as a discarded value.
    Json value = Json::parse(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

int idIn(const Json& object, const char* key)
{
    // An absent key and a value that is not an integer both give -1, which callers treat as no
    // such token.
    const auto found = object.find(key);
    return found != object.end() && found->is_number_integer() ? found->get<int>() : -1;
}

// The id generation_config.json gives, else the one added_tokens.json names.
int special(const Json& generation, const char* field, const Json& added, std::initializer_list<const char*> names)
{
    // An id of 0 or more from the generation settings wins; the names are then tried in order.
    if (const int id = idIn(generation, field); id >= 0) return id;
    for (const char* name : names) {
        if (const int id = idIn(added, name); id >= 0) return id;
    }
    return -1;
}

std::vector<int> idList(const Json& object, const char* key)
{
    std::vector<int> ids;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array()) return ids;
    for (const Json& element : *found) {
        if (element.is_number_integer()) ids.push_back(element.get<int>());
    }
    return ids;
}

}  // namespace

std::optional<WhisperVocabulary> WhisperVocabulary::load(const std::string& folder)
{
    const std::optional<Json> vocabulary = readJson(folder + "/vocab.json");
    const std::optional<Json> added = readJson(folder + "/added_tokens.json");
    const std::optional<Json> generation = readJson(folder + "/generation_config.json");
    if (!vocabulary || !added || !generation) return std::nullopt;

    WhisperVocabulary result;
    // The end-of-text name is looked up in vocab.json, unlike the other special tokens, whose
    // names are sought in added_tokens.json.
    result.endOfText = special(*generation, "eos_token_id", *vocabulary, {"<|endoftext|>"});
    result.startOfTranscript = special(*generation, "decoder_start_token_id", *added, {"<|startoftranscript|>"});
    result.startOfPrevious = special(*generation, "prev_sot_token_id", *added, {"<|startofprev|>"});
    result.noTimestamps = special(*generation, "no_timestamps_token_id", *added, {"<|notimestamps|>"});
    result.noSpeech = special(*generation, "no_speech_token_id", *added, {"<|nospeech|>", "<|nocaptions|>"});
    result.timestampBegin = idIn(*added, "<|0.00|>");
    // When task_to_id is an object it alone is consulted: if it lacks "transcribe" the id stays
    // -1, even if added_tokens.json has one.
    const auto tasks = generation->find("task_to_id");
    result.transcribe = tasks != generation->end() && tasks->is_object() ? idIn(*tasks, "transcribe")
                                                                         : idIn(*added, "<|transcribe|>");
    if (const int index = idIn(*generation, "max_initial_timestamp_index"); index >= 0) {
        result.maxInitialTimestampIndex = index;
    }
    // Text ids must come first, then the specials, then the times, because isText() and
    // isTimestamp() only compare against the two borders. A required id left at -1 fails here too.
    // startOfPrevious, transcribe and noSpeech are not checked and may be -1.
    if (result.endOfText <= 0 || result.startOfTranscript <= result.endOfText ||
        result.noTimestamps <= result.endOfText || result.timestampBegin <= result.noTimestamps) {
        return std::nullopt;
    }

    static const std::array<int, byteCharacters> table = bytesOfCharacters();
    // One slot for each id below endOfText; an id that no key claims keeps an empty string.
    result.bytes_.resize(std::size_t(result.endOfText));
    for (const auto& [key, id] : vocabulary->items()) {
        if (!id.is_number_integer()) return std::nullopt;
        const int token = id.get<int>();
        // Ids outside the text range are skipped before their keys are decoded, so a special
        // token's spelling cannot fail the load.
        if (token < 0 || token >= result.endOfText) continue;
        std::optional<std::string> bytes = keyBytes(key, table);
        if (!bytes) return std::nullopt;
        result.bytes_[std::size_t(token)] = std::move(*bytes);
    }

    // Besides the model's own list, every special token but the end and the times: the decoder
    // writes text, never a task or a language.
    std::set<int> suppressed;
    // The set removes duplicates between the model's list and the range below, and leaves the
    // result in ascending order.
    for (const int token : idList(*generation, "suppress_tokens")) suppressed.insert(token);
    for (int token = result.endOfText + 1; token < result.timestampBegin; ++token) suppressed.insert(token);
    result.suppressed.assign(suppressed.begin(), suppressed.end());
    result.suppressedAtBegin = idList(*generation, "begin_suppress_tokens");

    if (const auto heads = generation->find("alignment_heads"); heads != generation->end() && heads->is_array()) {
        for (const Json& pair : *heads) {
            // An entry that is not a pair of integers is passed over; a good one is read as layer,
            // then head.
            if (pair.is_array() && pair.size() == 2 && pair[0].is_number_integer() && pair[1].is_number_integer()) {
                result.alignmentHeads.push_back({pair[0].get<int>(), pair[1].get<int>()});
            }
        }
    }
    // Without this table languages_ stays empty, and isMultilingual() is then false.
    if (const auto languages = generation->find("lang_to_id"); languages != generation->end() && languages->is_object()) {
        for (const auto& [name, id] : languages->items()) {
            // "<|de|>" names the language "de".
            if (id.is_number_integer() && name.size() > 4 && name.starts_with("<|") && name.ends_with("|>")) {
                result.languages_[name.substr(2, name.size() - 4)] = id.get<int>();
            }
        }
    }
    return result;
}

std::optional<int> WhisperVocabulary::languageToken(const std::string& code) const
{
    const auto found = languages_.find(code);
    if (found == languages_.end()) return std::nullopt;
    return found->second;
}

const std::string& WhisperVocabulary::bytesOf(int token) const
{
    // A static string, so that the returned reference stays valid for tokens that have no text.
    static const std::string none;
    return isText(token) ? bytes_[std::size_t(token)] : none;
}

std::string WhisperVocabulary::text(std::span<const int> tokens) const
{
    std::string text;
    // Bytes are joined without checking for whole characters, so a character split over two tokens
    // comes together again here.
    for (const int token : tokens) text += bytesOf(token);
    return text;
}

}  // namespace ostrel::platform::whisper
