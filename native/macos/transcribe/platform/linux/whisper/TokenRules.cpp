#include "platform/linux/whisper/TokenRules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrel::platform::whisper {
namespace {

constexpr float forbidden = -std::numeric_limits<float>::infinity();

void forbid(std::span<float> logits, int from, int to)
{
    from = std::clamp(from, 0, int(logits.size()));
    to = std::clamp(to, from, int(logits.size()));
    std::fill(logits.begin() + from, logits.begin() + to, forbidden);
}

// log(sum(exp(x))) over the range, stable for large values; -infinity for an empty or forbidden one.
double logSumExp(std::span<const float> values)
{
    const float top = values.empty() ? forbidden : *std::max_element(values.begin(), values.end());
    if (top == forbidden) return forbidden;
    double sum = 0;
    for (const float value : values) sum += std::exp(double(value) - top);
    return top + std::log(sum);
}

}  // namespace

void applyTokenRules(std::span<float> logits, std::span<const int> sampled, const WhisperVocabulary& vocabulary)
{
    const int size = int(logits.size());
    for (const int token : vocabulary.suppressed) {
        if (token >= 0 && token < size) logits[std::size_t(token)] = forbidden;
    }
    if (sampled.empty()) {
        for (const int token : vocabulary.suppressedAtBegin) {
            if (token >= 0 && token < size) logits[std::size_t(token)] = forbidden;
        }
    }
    const int begin = vocabulary.timestampBegin;
    logits[std::size_t(vocabulary.noTimestamps)] = forbidden;

    const std::size_t count = sampled.size();
    const bool lastWasTime = count >= 1 && vocabulary.isTimestamp(sampled[count - 1]);
    const bool beforeLastWasTime = count < 2 || vocabulary.isTimestamp(sampled[count - 2]);
    if (lastWasTime) {
        // A pair is complete: text follows. A lone timestamp closes the text before it: another
        // timestamp or the end follows.
        if (beforeLastWasTime) {
            forbid(logits, begin, size);
        } else {
            forbid(logits, 0, vocabulary.endOfText);
        }
    }
    const auto lastTime = std::find_if(sampled.rbegin(), sampled.rend(),
                                       [&](int token) { return vocabulary.isTimestamp(token); });
    if (lastTime != sampled.rend()) {
        // A closing timestamp may equal the opening one it pairs with; any other must be later.
        const bool closing = lastWasTime && !beforeLastWasTime;
        forbid(logits, begin, *lastTime + (closing ? 0 : 1));
    }
    if (sampled.empty()) {
        forbid(logits, 0, begin);
        forbid(logits, begin + vocabulary.maxInitialTimestampIndex + 1, size);
    }

    // Compared as log-probabilities over the whole vocabulary; the normaliser cancels out.
    const std::span<const float> text(logits.data(), std::size_t(std::min(begin, size)));
    const std::span<const float> times(logits.data() + text.size(), logits.size() - text.size());
    const float bestText = text.empty() ? forbidden : *std::max_element(text.begin(), text.end());
    if (logSumExp(times) > double(bestText)) forbid(logits, 0, begin);
}

}  // namespace ostrel::platform::whisper
