#pragma once

// A look at a model's files before the engine reads them. The engine trusts what its files say:
// counts become allocation sizes and ids become indices, so a damaged file makes it read past its
// buffers (whether that crashes depends on what happens to lie there) or end the process through
// its fatal-error path. This reads the same structures and checks them against the file sizes and
// against each other, so that the engine only ever gets files it can read safely.

#include <string>
#include <vector>

#include "platform/linux/speech/PocketsphinxDecoder.hpp"

namespace ostrel::platform {

struct PocketsphinxModelCheck {
    // What is wrong with the files; empty when nothing is.
    std::string problem;
    // A part is in a form whose structure this does not read (a text model definition, a language
    // model in text or in the older binary form, a feature transform): its loader must first be
    // tried where a fatal error cannot reach the caller.
    bool needsTrialLoad = false;
    // Whether the language model is among those parts.
    bool languageModelUnchecked = false;
    // The language model's words, when its form was read to the end (the binary trie form); empty
    // otherwise.
    std::vector<std::string> languageModelWords;

    bool isSound() const { return problem.empty(); }
};

PocketsphinxModelCheck checkPocketsphinxModel(const PocketsphinxModelFiles& files);

}  // namespace ostrel::platform
