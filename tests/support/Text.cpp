#include "support/Text.hpp"

#include <cctype>
#include <sstream>
#include <utility>

namespace ostrel::testing {

std::vector<std::string> wordsOf(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream stream(text);
    for (std::string token; stream >> token;) {
        // Punctuation of a written sentence is not heard; an apostrophe is part of the word, a
        // hyphen joins two spoken ones ("ill-disposed").
        std::string word;
        for (unsigned char c : token) {
            if (std::isalnum(c) || c == '\'') word.push_back(char(std::tolower(c)));
            if (c == '-' && !word.empty()) words.push_back(std::exchange(word, {}));
        }
        if (!word.empty()) words.push_back(word);
    }
    return words;
}

std::string trimmed(const std::string& text)
{
    const char* const blanks = " \t\n\r\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace ostrel::testing
