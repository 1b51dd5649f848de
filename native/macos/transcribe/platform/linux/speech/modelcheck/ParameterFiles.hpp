#pragma once

// The s3 parameter files: means, variances, mixture_weights and transition_matrices.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/speech/modelcheck/Cursor.hpp"
#include "platform/linux/speech/modelcheck/ModelDefinition.hpp"

namespace ostrel::platform::modelcheck {

struct Gaussians {
    std::int64_t codebooks = 0;
    std::int64_t densities = 0;
    std::vector<std::int64_t> streamLengths;
};

// The means or the variances, named for the faults.
Fault checkGaussians(const std::string& name, const std::vector<unsigned char>& bytes, Gaussians& gaussians);
Fault checkTransitionMatrices(const std::vector<unsigned char>& bytes, const ModelDefinition& definition);
Fault checkMixtureWeights(const std::vector<unsigned char>& bytes, const ModelDefinition& definition,
                          const Gaussians& gaussians);

}  // namespace ostrel::platform::modelcheck
