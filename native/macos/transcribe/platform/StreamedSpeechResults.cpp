#include "platform/StreamedSpeechResults.hpp"

namespace ostrel::platform {

ResultsStatus StreamedSpeechResults::next(SpeechResult& out)
{
    std::optional<SpeechResult> result = stream_.next();
    if (!result) return failed_ ? ResultsStatus::failed : ResultsStatus::finished;
    out = std::move(*result);
    return ResultsStatus::result;
}

void StreamedSpeechResults::finish(bool failed)
{
    if (failed) failed_ = true;
    stream_.finish();
}

}  // namespace ostrel::platform
