#pragma once

// The pronunciation dictionary cut to the words the language model has. The decoder's search only
// ever considers words both list, yet it keeps every dictionary entry in memory with arrays sized
// by them: en-US lists 134,723 entries for the model's 72,547 words, and the cut saves about 13 MB
// a decoder. The cut is held in a sealed anonymous file, read by the engine through its
// /proc/self/fd path, so nothing is written to disk and no folder needs to be readable for it.

#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform {

class LanguageModelDictionary {
public:
    // The entries of the dictionary at dictionaryPath whose word, or the word it is a pronunciation
    // of ("read(2)" of "read"), is among words, in their order. No value when there is nothing to
    // cut, or the dictionary cannot be read or the copy made; the full dictionary then serves.
    static std::optional<LanguageModelDictionary> cut(const std::string& dictionaryPath,
                                                      const std::vector<std::string>& words);
    // A dictionary without entries, for a decoder whose words come from elsewhere.
    static std::optional<LanguageModelDictionary> empty();
    ~LanguageModelDictionary();
    LanguageModelDictionary(LanguageModelDictionary&& other) noexcept;
    LanguageModelDictionary& operator=(LanguageModelDictionary&& other) noexcept;

    // A path the engine can open for as long as this lives.
    const std::string& path() const { return path_; }

private:
    explicit LanguageModelDictionary(int fd);
    static std::optional<LanguageModelDictionary> holding(const std::string& text);

    int fd_;
    std::string path_;
};

// The word a dictionary entry is a pronunciation of, as the engine reads it: an entry ending in
// ")" belongs to the text before its last "(".
std::string_view dictionaryBaseWord(std::string_view entry);

}  // namespace ostrel::platform
