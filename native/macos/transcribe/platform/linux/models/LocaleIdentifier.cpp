/*
 * Splits an identifier at its separators and reads the subtags from left to right, each optional
 * part moving the position on only when its shape fits. One parser serves both public functions:
 * it notes whether anything was dropped, which a requested locale may do and a folder name may
 * not. Shapes alone are checked, not whether a language or region exists.
 */
#include "platform/linux/models/LocaleIdentifier.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace ostrel::platform::models {
namespace {

// False for empty text, which all_of alone would accept. The characters go through unsigned char
// because the ctype tests are undefined for negative values.
bool allOf(const std::string& text, int (*test)(int))
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [test](unsigned char c) { return test(c) != 0; });
}

std::string lower(std::string text)
{
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string upper(std::string text)
{
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> subtagsOf(const std::string& text)
{
    // Starts with one empty subtag, so the result is never empty and the language can be read
    // without a check. "de--AT" keeps an empty middle subtag, which fits no shape and fails the
    // parse.
    std::vector<std::string> subtags(1);
    for (char c : text) {
        if (c == '-' || c == '_')
            subtags.emplace_back();
        else
            subtags.back() += c;
    }
    return subtags;
}

bool isVariant(const std::string& subtag)
{
    if (!allOf(subtag, isalnum)) return false;
    // Four characters need a leading digit, as in "1996", which keeps them apart from a script
    // such as "Latn".
    return (subtag.size() >= 5 && subtag.size() <= 8) ||
           (subtag.size() == 4 && std::isdigit(static_cast<unsigned char>(subtag.front())));
}

struct Parsed {
    LocaleSubtags subtags;
    bool leftSomethingOut = false;
};

std::optional<Parsed> parse(const std::string& identifier)
{
    Parsed parsed;
    std::string text = identifier;
    const std::size_t posix = text.find_first_of(".@");
    if (posix != std::string::npos) {
        // "de_DE.UTF-8" goes on as "de_DE"; ".partial" becomes empty and fails at the language.
        text.resize(posix);
        parsed.leftSomethingOut = true;
    }
    const std::vector<std::string> subtags = subtagsOf(text);
    std::size_t at = 0;
    const std::string& language = subtags[at];
    if (language.size() < 2 || language.size() > 3 || !allOf(language, isalpha)) return std::nullopt;
    parsed.subtags.language = lower(language);
    ++at;
    if (at < subtags.size() && subtags[at].size() == 4 && allOf(subtags[at], isalpha)) {
        parsed.subtags.script = lower(subtags[at]);
        parsed.subtags.script[0] = char(std::toupper(static_cast<unsigned char>(parsed.subtags.script[0])));
        ++at;
    }
    if (at < subtags.size() && ((subtags[at].size() == 2 && allOf(subtags[at], isalpha)) ||
                                (subtags[at].size() == 3 && allOf(subtags[at], isdigit)))) {
        parsed.subtags.region = upper(subtags[at]);
        ++at;
    }
    while (at < subtags.size() && isVariant(subtags[at])) {
        parsed.leftSomethingOut = true;
        ++at;
    }
    // "de-u-co-phonebk" passes as "de", while "de-u" fails because nothing follows the singleton.
    if (at < subtags.size()) {
        // Only an extension or private use may follow: a singleton, then subtags of 1 to 8 characters.
        if (subtags[at].size() != 1 || !allOf(subtags[at], isalnum) || at + 1 == subtags.size()) return std::nullopt;
        for (std::size_t rest = at + 1; rest < subtags.size(); ++rest) {
            if (subtags[rest].size() > 8 || !allOf(subtags[rest], isalnum)) return std::nullopt;
        }
        parsed.leftSomethingOut = true;
    }
    return parsed;
}

}  // namespace

std::string LocaleSubtags::canonical() const
{
    std::string text = language;
    if (!script.empty()) text += "-" + script;
    if (!region.empty()) text += "-" + region;
    return text;
}

std::optional<LocaleSubtags> parseLocaleIdentifier(const std::string& identifier)
{
    const std::optional<Parsed> parsed = parse(identifier);
    if (!parsed) return std::nullopt;
    return parsed->subtags;
}

std::optional<std::string> localeOfFolderName(const std::string& name)
{
    const std::optional<Parsed> parsed = parse(name);
    // "de-1996" parses, but its dropped variant rules it out here; "de_at" is accepted and
    // returned as "de-AT", so the result can differ from the folder's own spelling.
    if (!parsed || parsed->leftSomethingOut) return std::nullopt;
    return parsed->subtags.canonical();
}

}  // namespace ostrel::platform::models
