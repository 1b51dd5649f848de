/*
 * Compares two word lists by edit distance and adds up the counts of several comparisons, so a
 * percentage over many texts weighs each by its length.
 */
#include "support/WordErrors.hpp"

#include <algorithm>

namespace ostrel::testing {

WordErrors& WordErrors::operator+=(const WordErrors& other)
{
    errors += other.errors;
    referenceWords += other.referenceWords;
    return *this;
}

WordErrors wordErrors(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis)
{
    // One row of the edit-distance table at a time.
    std::vector<std::size_t> previous(hypothesis.size() + 1);
    // With no reference words yet, each hypothesis word is an insertion.
    for (std::size_t column = 0; column <= hypothesis.size(); ++column) previous[column] = column;
    for (std::size_t row = 1; row <= reference.size(); ++row) {
        std::vector<std::size_t> current(hypothesis.size() + 1);
        current[0] = row;
        for (std::size_t column = 1; column <= hypothesis.size(); ++column) {
            const std::size_t substitution =
                previous[column - 1] + (reference[row - 1] == hypothesis[column - 1] ? 0 : 1);
            // Takes the cheapest of substitution or match, deletion and insertion. Reference "a b"
            // against "a c c" ends at 2: one substitution, one insertion.
            current[column] = std::min({substitution, previous[column] + 1, current[column - 1] + 1});
        }
        previous = std::move(current);
    }
    return {previous[hypothesis.size()], reference.size()};
}

}  // namespace ostrel::testing
