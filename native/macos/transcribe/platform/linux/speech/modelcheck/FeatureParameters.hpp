#pragma once

// The feature parameters (feat.params): the front end's options, which set the feature streams.

#include <cstdint>
#include <vector>

#include "platform/linux/speech/modelcheck/Cursor.hpp"

namespace ostrel::platform::modelcheck {

struct FeatureStreams {
    // Empty when the feature type's streams are not known here.
    std::vector<std::int64_t> lengths;
    bool transformed = false;
};

Fault checkFeatureParameters(const std::vector<unsigned char>& bytes, FeatureStreams& streams);

}  // namespace ostrel::platform::modelcheck
