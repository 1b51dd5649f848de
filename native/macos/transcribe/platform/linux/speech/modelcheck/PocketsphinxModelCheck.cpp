/*
 * Checks an acoustic model folder file by file, then the language model, and stops at the first
 * fault, whose text becomes the result's problem. The order matters: the model definition supplies
 * the phone and senone counts, and the means supply the streams and densities, that later files
 * are compared with. Forms that cannot be settled here do not fail the check but set
 * needsTrialLoad, so a result can be sound and still need a trial load.
 */
#include "platform/linux/speech/modelcheck/PocketsphinxModelCheck.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/speech/modelcheck/Cursor.hpp"
#include "platform/linux/speech/modelcheck/FeatureParameters.hpp"
#include "platform/linux/speech/modelcheck/LanguageModel.hpp"
#include "platform/linux/speech/modelcheck/ModelDefinition.hpp"
#include "platform/linux/speech/modelcheck/ParameterFiles.hpp"
#include "platform/linux/speech/modelcheck/SenoneDump.hpp"

namespace ostrel::platform {
namespace {

using namespace modelcheck;

// The error_code overload does not throw: a path whose status cannot be determined counts as
// absent.
bool isPresent(const std::filesystem::path& path)
{
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// Returns the first fault, or an empty one when every file passes. Of check it sets only
// needsTrialLoad; storing the fault is left to the caller.
Fault checkAcousticModel(const std::filesystem::path& folder, PocketsphinxModelCheck& check)
{
    const auto read = [&](const char* part) { return readWhole((folder / part).string()); };
    const std::optional<std::vector<unsigned char>> definitionBytes = read("mdef");
    if (!definitionBytes) return "mdef: cannot be read";
    ModelDefinition definition;
    if (Fault fault = checkModelDefinition(*definitionBytes, definition); !fault.empty()) return fault;
    if (definition.isText) check.needsTrialLoad = true;

    FeatureStreams features;
    if (isPresent(folder / "feat.params")) {
        const std::optional<std::vector<unsigned char>> bytes = read("feat.params");
        if (!bytes) return "feat.params: cannot be read";
        if (Fault fault = checkFeatureParameters(*bytes, features); !fault.empty()) return fault;
    } else {
        // Without feat.params the means must hold exactly one stream of 39 values, unless a
        // feature transform is present.
        features.lengths = {39};
    }
    // A feature transform sets the streams' lengths by its own dimensions.
    const bool transformed = features.transformed || isPresent(folder / "feature_transform");
    if (transformed) check.needsTrialLoad = true;

    Gaussians means;
    Gaussians variances;
    for (const auto& [part, gaussians] : {std::pair{"means", &means}, {"variances", &variances}}) {
        const std::optional<std::vector<unsigned char>> bytes = read(part);
        if (!bytes) return std::string(part) + ": cannot be read";
        if (Fault fault = checkGaussians(part, *bytes, *gaussians); !fault.empty()) return fault;
    }
    // The later checks are given the means alone, so the variances must have the same shape for
    // those results to hold for both.
    if (means.codebooks != variances.codebooks || means.densities != variances.densities ||
        means.streamLengths != variances.streamLengths) {
        return "variances: do not match the means";
    }
    // With streams other than the features', every scoring module refuses the model or, the
    // general one, reads past the feature vectors.
    if (!transformed && !features.lengths.empty() && means.streamLengths != features.lengths) {
        return "means: streams do not match the feature parameters";
    }
    // Empty lengths leave nothing to compare the means with, so the comparison above was skipped
    // and the trial load has to decide.
    if (features.lengths.empty()) check.needsTrialLoad = true;
    // The codebook count tells the kinds of model apart. With 42 phones and 5000 senones, 42
    // codebooks are tied to phones, 1 is semi-continuous and 5000 are one per senone; 128 fits
    // none and is refused, unless the definition is text or senmgau is present. Above 256
    // codebooks a match with the phones no longer counts.
    const bool tiedToPhones = means.codebooks == definition.ciPhones && means.codebooks <= 256;
    const bool semiContinuous = means.codebooks == 1;
    const bool perSenone = means.codebooks == definition.senones;
    if (!definition.isText && !tiedToPhones && !semiContinuous && !perSenone && !isPresent(folder / "senmgau")) {
        return "means: codebooks match neither the phones nor the senones";
    }
    // The contents of senmgau are not examined here; its presence alone excuses an unusual
    // codebook count and passes the decision to the trial load.
    if (isPresent(folder / "senmgau")) check.needsTrialLoad = true;

    const std::optional<std::vector<unsigned char>> matrices = read("transition_matrices");
    if (!matrices) return "transition_matrices: cannot be read";
    if (Fault fault = checkTransitionMatrices(*matrices, definition); !fault.empty()) return fault;

    // The phone-tied and semi-continuous modules prefer the senone dump, the general one reads
    // the mixture weights. Which one a text model definition leads to depends on its phone count,
    // which the trial load settles.
    if ((definition.isText || tiedToPhones || semiContinuous) && isPresent(folder / "sendump")) {
        const std::optional<std::vector<unsigned char>> bytes = read("sendump");
        if (!bytes) return "sendump: cannot be read";
        return checkSenoneDump(*bytes, definition, means);
    }
    // Reached when there is no sendump, or when a binary definition comes with codebooks that are
    // neither single nor tied to phones; a sendump in the folder then stays unopened.
    const std::optional<std::vector<unsigned char>> bytes = read("mixture_weights");
    if (!bytes) return "mixture_weights: cannot be read";
    return checkMixtureWeights(*bytes, definition, means);
}

}  // namespace

PocketsphinxModelCheck checkPocketsphinxModel(const PocketsphinxModelFiles& files)
{
    PocketsphinxModelCheck check;
    check.problem = checkAcousticModel(files.acousticModel, check);
    // An unsound acoustic model ends the check before the language model is read, so the language
    // model fields keep their defaults.
    if (!check.isSound()) return check;
    const std::optional<std::vector<unsigned char>> languageModel = readWhole(files.languageModel);
    if (!languageModel) {
        check.problem = "language model: cannot be read";
        return check;
    }
    checkLanguageModel(*languageModel, check);
    // The dictionaries are text the engine reads line by line, skipping any word it cannot use.
    return check;
}

}  // namespace ostrel::platform
