/*
 * Decodes one audio window in up to one attempt per temperature, all on the same decoder state.
 * The start sequence is fed once and its logits and length are kept; an attempt cuts the state
 * back to that length, draws tokens one by one under the token rules, and is then judged by its
 * compression ratio and average log-probability. An attempt may therefore run only while the state
 * still begins with the start sequence it was given.
 */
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
    // Taking the largest logit out first keeps each exponent at or below zero, so exp cannot
    // overflow. Two logits of 1000 give a sum of 2 and a result of about 1000.69. The span must
    // not be empty.
    const float top = *std::max_element(logits.begin(), logits.end());
    double sum = 0;
    for (const float logit : logits) sum += std::exp(double(logit) - top);
    return top + std::log(sum);
}

// Greedy at temperature 0 or below, where ties go to the lowest token id; otherwise a draw from
// the softmax of logits / temperature. Logits 2 and 1 at temperature 0.5 weigh 1 and 0.135, so the
// first is drawn about 88% of the time.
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
        // Scored on the logits without the temperature, so that averages from different
        // temperatures can be held against the same limit. The end token is counted here, before
        // the loop leaves.
        attempt.sumLogProbability += double(logits[std::size_t(token)]) - normaliser(logits);
        if (token == vocabulary.endOfText) break;
        attempt.tokens.push_back(token);
        // Logits after the last permitted token would never be read, so the decoder step is saved.
        if (step + 1 == limit) break;
        const std::span<const float> next = state.advance(std::span<const int>(&token, 1), 1);
        logits.assign(next.begin(), next.end());
    }
    return attempt;
}

}  // namespace

// Original bytes over compressed bytes: 240 bytes packed into 100 give 2.4. Empty text and a zlib
// failure both give 0, which a positive limit never takes for repetition.
double compressionRatio(const std::string& text)
{
    if (text.empty()) return 0;
    // compressBound gives the worst-case size for the buffer; compress2 then overwrites size with
    // the bytes really written.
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
    // What an attempt needs to start again without feeding the prompt again: the logits after the
    // start sequence and the state length to return to.
    struct Begun {
        std::vector<float> first;
        int length = 0;
        double noSpeech = 0;
    };
    const auto begin = [&](std::span<const int> previous) {
        std::vector<int> start;
        if (!previous.empty() && promptLimit > 0 && vocabulary.startOfPrevious >= 0) {
            start.push_back(vocabulary.startOfPrevious);
            // The newest tokens are kept, those next to this window. With a textContext of 448
            // that is at most 223, or 224 with the start-of-previous token.
            const std::span<const int> kept = previous.last(std::min(previous.size(), promptLimit));
            start.insert(start.end(), kept.begin(), kept.end());
        }
        start.push_back(vocabulary.startOfTranscript);
        // Earlier attempts leave their tokens in the state, and the start sequence has to begin at
        // position 0.
        state.truncate(0);
        Begun begun;
        // The logits right after the start-of-transcript token say whether anybody speaks.
        std::span<const float> logits = state.advance(start, int(start.size()));
        if (vocabulary.noSpeech >= 0 && std::size_t(vocabulary.noSpeech) < logits.size()) {
            begun.noSpeech = std::exp(double(logits[std::size_t(vocabulary.noSpeech)]) - normaliser(logits));
        }
        if (language >= 0) {
            const int task[] = {language, vocabulary.transcribe};
            logits = state.advance(task, 2);
        }
        begun.first.assign(logits.begin(), logits.end());
        begun.length = state.length();
        return begun;
    };
    const auto attempt = [&](const Begun& begun, double temperature, double noSpeech) {
        state.truncate(begun.length);
        // Keeps prompt and text together within the context. With textContext 448 and a start
        // sequence of 227 tokens, min(224, 221) allows 221 tokens.
        const int limit = std::max(1, std::min(textContext / 2, textContext - begun.length));
        Attempt sampled = sample(state, begun.first, temperature, limit, vocabulary);
        DecodedWindow window;
        window.tokens = std::move(sampled.tokens);
        window.temperature = temperature;
        // The added one accounts for the end token, which is in the sum but not in tokens, and
        // avoids dividing by zero when no text was chosen.
        window.averageLogProbability = sampled.sumLogProbability / double(window.tokens.size() + 1);
        window.compressionRatio = compressionRatio(vocabulary.text(window.tokens));
        window.noSpeechProbability = noSpeech;
        // Both signs are required: at the default limits, 0.7 with an average of -1.2 is silent,
        // while 0.7 with -0.5 is kept as speech.
        window.silent = noSpeech > options.noSpeechLimit && window.averageLogProbability < options.logProbabilityLimit;
        return window;
    };
    const auto failed = [&](const DecodedWindow& window) {
        return window.compressionRatio > options.compressionRatioLimit ||
               window.averageLogProbability < options.logProbabilityLimit;
    };

    Begun prompted = begin(prompt);
    DecodedWindow window;
    for (const double temperature : options.temperatures) {
        window = attempt(prompted, temperature, prompted.noSpeech);
        // A silent window also has a low average and would count as failed, so silence is tested
        // first to stop the retries. If every temperature fails, the last attempt is the one
        // returned.
        if (window.silent || !failed(window)) break;
        if (temperature == 0 && !prompt.empty() && window.compressionRatio > options.compressionRatioLimit) {
            // Text that repeats itself under a prompt is most often the prompt's last sentence
            // copied over and over (a window that opens on the tail of it); read greedily
            // without the prompt before any sampling.
            const DecodedWindow unprompted = attempt(begin({}), 0, prompted.noSpeech);
            if (!failed(unprompted)) return unprompted;
            // The unprompted reading replaced the start sequence in the state, so the prompt is
            // fed again before the next temperature cuts back to its length.
            prompted = begin(prompt);
        }
    }
    return window;
}

}  // namespace ostrel::platform::whisper
