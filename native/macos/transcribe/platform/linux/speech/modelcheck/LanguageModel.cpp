/*
 * Tells by content which form a language model has and checks it as far as that form allows. The
 * trie form is settled here, and its words are kept only when the model is sound. The text and
 * dump forms have just their headers checked, then are marked for a trial load. Each form is tried
 * only when the ones before it did not match, and a file that matches none is a fault.
 */
#include "platform/linux/speech/modelcheck/LanguageModel.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/speech/modelcheck/Cursor.hpp"
#include "platform/linux/speech/modelcheck/TextFields.hpp"
#include "platform/linux/speech/modelcheck/TrieLanguageModel.hpp"

namespace ostrel::platform::modelcheck {

namespace {

// The text form: the engine keeps its n-gram counts in an array of the highest order it knows,
// one entry for each "ngram N=count" line after the "\data\" line.
std::optional<Fault> checkArpaLanguageModelHeader(std::string_view text)
{
    // The result has three meanings: no value when this is not the text form, so that the caller
    // tries the next one; an empty fault when the header holds; a message when it does not.
    const std::string name = "language model";
    std::size_t at = 0;
    const auto nextLine = [&]() -> std::optional<std::string_view> {
        if (at >= text.size()) return std::nullopt;
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        return trimmed(line);
    };
    std::optional<std::string_view> line;
    // Whatever comes before the "\data\" line is passed over. Reaching the end without that line
    // means another form, not a damaged one.
    while ((line = nextLine()) && *line != "\\data\\") {
    }
    if (!line) return std::nullopt;
    int order = 0;
    while ((line = nextLine())) {
        std::string_view rest = *line;
        // The first line that is not a count ends the list, a blank one included. For "ngram
        // 2=400" the rest is "2=400" and the level 2.
        if (rest.substr(0, 5) != "ngram") break;
        rest = trimmed(rest.substr(5));
        const std::optional<std::int64_t> level = wholeNumber(trimmed(rest.substr(0, rest.find('='))));
        if (!level || rest.find('=') == std::string_view::npos) break;
        // Orders must run 1, 2, 3 without gap or repeat. The order is raised only when the level
        // fits, so after "ngram 1=" a line "ngram 3=" fails, as 3 is not 1 + 1.
        if (*level != order + 1 || ++order > maxLanguageModelOrder) {
            return name + ": n-gram orders out of range";
        }
    }
    // No line here means the text ended within the counts; at least one other line has to follow
    // them.
    if (!line || order == 0) return name + ": counts cut short";
    return Fault{};
}

// The older binary form: a header whose strings are read into 1024 bytes.
Fault checkDumpLanguageModelHeader(Cursor& file)
{
    const std::string name = "language model";
    const auto skipString = [&]() -> std::optional<std::int32_t> {
        const std::optional<std::int32_t> length = file.i32();
        if (!length || *length < 0 || *length > 1024 || !file.skip(std::size_t(*length))) return std::nullopt;
        return length;
    };
    // The 4-byte length and the 17-byte title, 16 letters and spaces and a zero byte. The caller
    // has already matched these 21 bytes, so the skip cannot fail.
    file.skip(4 + 17);
    if (!skipString()) return name + ": header damaged";
    const std::optional<std::int32_t> version = file.i32();
    if (!version) return name + ": header cut short";
    // Only a version of zero or less is followed by another 4-byte field and a list of strings,
    // which a string of length 0 ends. Each round consumes at least a length word, so the loop
    // ends with the file at the latest.
    if (*version <= 0) {
        if (!file.skip(4)) return name + ": header cut short";
        for (;;) {
            const std::optional<std::int32_t> length = skipString();
            if (!length) return name + ": header damaged";
            if (*length == 0) break;
        }
    }
    return {};
}

}  // namespace

void checkLanguageModel(const std::vector<unsigned char>& bytes, PocketsphinxModelCheck& check)
{
    Cursor file(bytes);
    // The engine tries the forms in this order.
    if (bytes.size() >= trieHeader.size() && std::memcmp(bytes.data(), trieHeader.data(), trieHeader.size()) == 0) {
        check.problem = checkTrieLanguageModel(file, check.languageModelWords);
        if (!check.isSound()) check.languageModelWords.clear();
        return;
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::optional<Fault> fault = checkArpaLanguageModelHeader(text);
    // The length is given because the literal holds zero bytes, at which a view made from the
    // pointer alone would stop.
    constexpr std::string_view dumpHeader("\x11\0\0\0Darpa Trigram LM\0", 21);
    // The literal is split after \x11 because the D and a of "Darpa" are hex digits and would be
    // taken into the escape.
    constexpr std::string_view swappedDumpHeader("\0\0\0\x11"
                                                 "Darpa Trigram LM\0",
                                                 21);
    if (!fault && (text.substr(0, 21) == dumpHeader || text.substr(0, 21) == swappedDumpHeader)) {
        file.swapBytes(text.substr(0, 21) == swappedDumpHeader);
        fault = checkDumpLanguageModelHeader(file);
    }
    if (!fault) {
        check.problem = "language model: in no form the engine reads";
        return;
    }
    check.problem = *fault;
    // Past their headers these forms are read by parsers that end the process on many faults.
    check.needsTrialLoad = true;
    check.languageModelUnchecked = true;
}

}  // namespace ostrel::platform::modelcheck
