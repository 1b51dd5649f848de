#pragma once

// The senone dump (sendump): the mixture weights already quantised to bytes.

#include <vector>

#include "platform/linux/speech/modelcheck/Cursor.hpp"
#include "platform/linux/speech/modelcheck/ModelDefinition.hpp"
#include "platform/linux/speech/modelcheck/ParameterFiles.hpp"

namespace ostrel::platform::modelcheck {

Fault checkSenoneDump(const std::vector<unsigned char>& bytes, const ModelDefinition& definition,
                      const Gaussians& gaussians);

}  // namespace ostrel::platform::modelcheck
