#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ostrel::testing {

struct WordErrors {
    std::size_t errors = 0;
    std::size_t referenceWords = 0;
    double percent() const { return referenceWords == 0 ? 0.0 : 100.0 * double(errors) / double(referenceWords); }
    WordErrors& operator+=(const WordErrors& other);
};

// Substitutions, insertions and deletions that turn the reference's words into the hypothesis's.
WordErrors wordErrors(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis);

}  // namespace ostrel::testing
