/*
 * Turns each hypothesis into one SpeechResult and yields it to the results sequence until finish
 * ends it.
 */
#include "platform/linux/speech/PocketsphinxTranscriber.hpp"

namespace ostrel::platform {

void PocketsphinxTranscriber::deliver(const std::vector<TimedWord>& words, bool isFinal)
{
    if (words.empty() || (!isFinal && !settings_.reporting.volatileResults)) return;
    SpeechResult result;
    result.isFinal = isFinal;
    const MediaTime start = words.front().range.start;
    const MediaTime& lastStart = words.back().range.start;
    const MediaTime& lastDuration = words.back().range.duration;
    // Runs from the first word's start to the last word's end: starts 16000 and 24000 with a last
    // duration of 4800 give 12800. Values are subtracted directly, so the words must share one
    // timescale.
    result.range = {start, {lastStart.value + lastDuration.value - start.value, start.timescale}};
    const std::string lead = spokenBefore_ ? " " : "";
    if (settings_.attributes.audioTimeRange) {
        for (std::size_t index = 0; index < words.size(); ++index) {
            // Each run carries its own leading space, so the joined runs equal the single text
            // built below.
            result.text.runs.push_back({(index == 0 ? lead : " ") + words[index].text, words[index].range});
        }
    } else {
        std::string text = lead;
        for (std::size_t index = 0; index < words.size(); ++index) {
            if (index > 0) text += ' ';
            text += words[index].text;
        }
        result.text.runs.push_back({std::move(text), std::nullopt});
    }
    // Partials leave this unset, so a partial and its final get the same lead.
    if (isFinal) spokenBefore_ = true;
    results_.yield(std::move(result));
}

void PocketsphinxTranscriber::finish(bool failed)
{
    results_.finish(failed);
}

}  // namespace ostrel::platform
