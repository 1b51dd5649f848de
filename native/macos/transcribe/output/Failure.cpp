/*
 * Maps failure codes to the fixed strings that callers match on, so renaming an enumerator leaves
 * the output unchanged.
 */
#include "output/Failure.hpp"

namespace ostrel {

std::string_view rawValue(Failure failure)
{
    switch (failure) {
    case Failure::unsupportedOS: return "unsupported-os";
    case Failure::unavailable: return "unavailable";
    case Failure::localeUnsupported: return "locale-unsupported";
    case Failure::modelNotInstalled: return "model-not-installed";
    case Failure::badAudio: return "bad-audio";
    case Failure::timedOut: return "timeout";
    case Failure::permissionDenied: return "permission-denied";
    case Failure::failed: return "failed";
    case Failure::badUsage: return "bad-usage";
    case Failure::notFound: return "not-found";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "failed";
}

}  // namespace ostrel
