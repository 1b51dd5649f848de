#include "platform/linux/whisper/WindowSearch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <zlib.h>

#include "platform/linux/whisper/TokenRules.hpp"

namespace ostrel::platform::whisper {
namespace {

// log(sum(exp(logits))), so that logit - normaliser is a log-probability.
double normaliser(std::span<const float> logits)
{
    const float top = *std::max_element(logits.begin(), logits.end());
    double sum = 0;
    for (const float logit : logits) sum += std::exp(double(logit) - top);
    return top + std::log(sum);
}

int chooseToken(std::span<const float> logits, double temperature, std::mt19937& random)
{
    if (temperature <= 0) return int(std::max_element(logits.begin(), logits.end()) - logits.begin());
    const float top = *std::max_element(logits.begin(), logits.end());
    std::vector<double> weights(logits.size());
    for (std::size_t token = 0; token < logits.size(); ++token) {
        weights[token] = std::exp((double(logits[token]) - top) / temperature);
    }
    std::discrete_distribution<int> distribution(weights.begin(), weights.end());
    return distribution(random);
}

struct Attempt {
    std::vector<int> tokens;
    double sumLogProbability = 0;
};

// Tokens until the end token or the limit, starting from the logits after the start sequence.
Attempt sample(DecoderState& state, std::vector<float> logits, double temperature, int limit,
               const WhisperVocabulary& vocabulary)
{
    // Seeded per attempt, so that a file always reads the same.
    std::mt19937 random(0x5eed);
    Attempt attempt;
    for (int step = 0; step < limit; ++step) {
        applyTokenRules(logits, attempt.tokens, vocabulary);
        const int token = chooseToken(logits, temperature, random);
        attempt.sumLogProbability += double(logits[std::size_t(token)]) - normaliser(logits);
        if (token == vocabulary.endOfText) break;
        attempt.tokens.push_back(token);
        if (step + 1 == limit) break;
        const std::span<const float> next = state.advance(std::span<const int>(&token, 1), 1);
        logits.assign(next.begin(), next.end());
    }
    return attempt;
}

}  // namespace

double compressionRatio(const std::string& text)
{
    if (text.empty()) return 0;
    uLongf size = compressBound(uLong(text.size()));
    std::vector<Bytef> compressed(size);
    if (compress2(compressed.data(), &size, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK) {
        return 0;
    }
    return double(text.size()) / double(size);
}

DecodedWindow searchWindow(DecoderState& state, std::span<const int> prompt, int language,
                           const WhisperVocabulary& vocabulary, int textContext, const SearchOptions& options)
{
    // The prompt takes at most half the context, the text the other half.
    const std::size_t promptLimit = std::size_t(std::max(textContext / 2 - 1, 0));
    std::vector<int> start;
    if (!prompt.empty() && promptLimit > 0 && vocabulary.startOfPrevious >= 0) {
        start.push_back(vocabulary.startOfPrevious);
        const std::span<const int> kept = prompt.last(std::min(prompt.size(), promptLimit));
        start.insert(start.end(), kept.begin(), kept.end());
    }
    start.push_back(vocabulary.startOfTranscript);
    state.truncate(0);
    // The logits right after the start-of-transcript token say whether anybody speaks.
    std::span<const float> logits = state.advance(start, int(start.size()));
    double noSpeech = 0;
    if (vocabulary.noSpeech >= 0 && std::size_t(vocabulary.noSpeech) < logits.size()) {
        noSpeech = std::exp(double(logits[std::size_t(vocabulary.noSpeech)]) - normaliser(logits));
    }
    if (language >= 0) {
        const int task[] = {language, vocabulary.transcribe};
        logits = state.advance(task, 2);
    }
    const std::vector<float> first(logits.begin(), logits.end());
    const int begun = state.length();
    const int limit = std::max(1, std::min(textContext / 2, textContext - begun));

    DecodedWindow window;
    for (const double temperature : options.temperatures) {
        state.truncate(begun);
        Attempt attempt = sample(state, first, temperature, limit, vocabulary);
        window.tokens = std::move(attempt.tokens);
        window.temperature = temperature;
        window.averageLogProbability = attempt.sumLogProbability / double(window.tokens.size() + 1);
        window.compressionRatio = compressionRatio(vocabulary.text(window.tokens));
        window.noSpeechProbability = noSpeech;
        window.silent = noSpeech > options.noSpeechLimit && window.averageLogProbability < options.logProbabilityLimit;
        const bool failed = window.compressionRatio > options.compressionRatioLimit ||
                            window.averageLogProbability < options.logProbabilityLimit;
        if (window.silent || !failed) break;
    }
    return window;
}

}  // namespace ostrel::platform::whisper
