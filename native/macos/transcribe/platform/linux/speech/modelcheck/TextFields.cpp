/*
 * Splits and parses text without copying it: the views returned point into the caller's
 * characters, so that buffer must outlive them.
 */
#include "platform/linux/speech/modelcheck/TextFields.hpp"

#include <cctype>

namespace ostrel::platform::modelcheck {

std::vector<std::string_view> wordsOf(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
        std::size_t end = at;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
        // Trailing white space leaves end equal to at, so no empty word is added.
        if (end > at) words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

std::optional<std::int64_t> wholeNumber(std::string_view text)
{
    // The limit counts the minus sign and keeps the sum well inside 64 bits: "9999999999" passes
    // although it exceeds 32 bits, while "-1234567890" has eleven characters and gives no value.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::int64_t value = 0;
    std::size_t at = text[0] == '-' ? 1 : 0;
    // A lone minus sign has no digits.
    if (at == text.size()) return std::nullopt;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') return std::nullopt;
        value = value * 10 + (text[at] - '0');
    }
    return text[0] == '-' ? -value : value;
}

std::string_view trimmed(std::string_view line)
{
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    return line;
}

}  // namespace ostrel::platform::modelcheck
