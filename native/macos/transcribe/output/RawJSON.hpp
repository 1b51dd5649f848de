#pragma once

#include <string>

namespace ostrel {

// Text that is already JSON (a number, an array, an object or null), written verbatim.
// Whoever builds it answers for its validity.
struct RawJSON {
    std::string text;
};

}  // namespace ostrel
