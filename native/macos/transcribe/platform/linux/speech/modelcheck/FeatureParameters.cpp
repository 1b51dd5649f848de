/*
 * Reads the front end's option text as pairs and works out from it how long each feature stream
 * is. The feature type and the cepstrum length give the streams first; a subvector specification
 * then regroups those same dimensions into streams of its own. The lengths reach the caller only
 * at the end, so a fault leaves them as they were.
 */
#include "platform/linux/speech/modelcheck/FeatureParameters.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/speech/modelcheck/TextFields.hpp"

namespace ostrel::platform::modelcheck {

Fault checkFeatureParameters(const std::vector<unsigned char>& bytes, FeatureStreams& streams)
{
    const std::string name = "feat.params";
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.find('\0') != std::string_view::npos) return name + ": not text";
    const std::vector<std::string_view> words = wordsOf(text);
    // These defaults stand when the file does not name the option; of a repeated option the last
    // value wins.
    std::string_view type = "1s_c_d_dd";
    std::string_view subvectors;
    std::int64_t cepstra = 13;
    for (std::size_t index = 0; index < words.size(); index += 2) {
        // The step of two relies on strict pairs: with an odd number of words the last option has
        // no value, and reading index + 1 would pass the end.
        if (words[index][0] != '-' || index + 1 == words.size()) return name + ": not pairs of option and value";
        const std::string_view option = words[index];
        const std::string_view value = words[index + 1];
        if (option == "-feat") type = value;
        if (option == "-svspec") subvectors = value;
        if (option == "-lda") streams.transformed = true;
        if (option == "-ceplen") {
            const std::optional<std::int64_t> number = wholeNumber(value);
            if (!number || *number < 0 || *number > 256) return name + ": cepstrum length out of range";
            cepstra = *number == 0 ? 13 : *number;
        }
    }
    // The engine matches its feature types by prefix, in this order.
    const auto startsWith = [&](std::string_view prefix) { return type.substr(0, prefix.size()) == prefix; };
    // Longer prefixes must be tried before shorter ones: "1s_c_d_dd" also starts with "1s_c_d" and
    // "1s_c". With 13 cepstra it gives 3 * 13 = 39, where the later branches would give 26 or 13.
    // An unknown type leaves the list empty.
    std::vector<std::int64_t> lengths;
    if (type == "s2_4x") {
        lengths = {12, 24, 3, 12};
    } else if (type == "s3_1x39" || type == "1s_12c_12d_3p_12dd") {
        lengths = {39};
    } else if (startsWith("1s_c_d_dd")) {
        lengths = {3 * cepstra};
    } else if (startsWith("1s_c_d_ld_dd")) {
        lengths = {4 * cepstra};
    } else if (startsWith("cep_dcep") || startsWith("1s_c_d")) {
        lengths = {2 * cepstra};
    } else if (startsWith("cep") || startsWith("1s_c")) {
        lengths = {cepstra};
    } else if (startsWith("1s_3c")) {
        lengths = {7 * cepstra};
    } else if (startsWith("1s_4c")) {
        lengths = {9 * cepstra};
    }
    if (!subvectors.empty() && !lengths.empty()) {
        // Groups of dimensions such as "0-12/13-25/26-38", each a stream of its own.
        std::int64_t dimensions = 0;
        for (const std::int64_t length : lengths) dimensions += length;
        std::vector<std::int64_t> groups;
        std::size_t at = 0;
        // The bound includes size() so that a trailing slash is seen as one more, empty group:
        // "0-12/" comes round again at 5 and fails for having no members.
        while (at <= subvectors.size()) {
            const std::size_t slash = std::min(subvectors.find('/', at), subvectors.size());
            std::int64_t members = 0;
            for (std::string_view group = subvectors.substr(at, slash - at); !group.empty();) {
                const std::size_t comma = std::min(group.find(','), group.size());
                const std::string_view range = group.substr(0, comma);
                const std::size_t dash = range.find('-');
                const std::optional<std::int64_t> first = wholeNumber(range.substr(0, dash));
                // A range without a dash is a single dimension, its own first and last. In
                // "0-12,26" the members are 13 + 1 = 14. With 39 dimensions the highest index
                // accepted is 38.
                const std::optional<std::int64_t> last =
                    dash == std::string_view::npos ? first : wholeNumber(range.substr(dash + 1));
                if (!first || !last || *first < 0 || *last < *first || *last >= dimensions) {
                    return name + ": subvector out of range";
                }
                members += *last - *first + 1;
                group.remove_prefix(std::min(comma + 1, group.size()));
            }
            if (members == 0) return name + ": subvector out of range";
            groups.push_back(members);
            at = slash + 1;
        }
        lengths = groups;
    }
    streams.lengths = lengths;
    return {};
}

}  // namespace ostrel::platform::modelcheck
