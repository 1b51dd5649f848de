#include "platform/linux/whisper/LiveUtterances.hpp"

#include <algorithm>

#include "platform/linux/whisper/WindowSearch.hpp"

namespace ostrel::platform::whisper {
namespace {

std::size_t samplesOf(double seconds)
{
    return std::size_t(seconds * sampleRate);
}

}  // namespace

LiveUtterances::LiveUtterances(WindowModel& windows, const WhisperVocabulary& vocabulary, int language, bool partials,
                               bool timed, Delivery deliver, UtterancePolicy policy)
    : vocabulary_(vocabulary),
      language_(language),
      partials_(partials),
      timed_(timed),
      deliver_(std::move(deliver)),
      policy_(policy),
      shortened_(windows, vocabulary, samplesOf(policy.margin)),
      finals_(shortened_, vocabulary, language)
{
}

void LiveUtterances::feed(std::span<const float> samples, std::int64_t position)
{
    // A jump in the timeline (input the feeder dropped) starts the frame anew there.
    if (pendingPosition_ + std::int64_t(pending_.size()) != position) {
        pending_.clear();
        pendingPosition_ = position;
    }
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    std::size_t used = 0;
    for (; used + samplesPerFrame <= pending_.size(); used += samplesPerFrame) {
        take(std::span<const float>(pending_).subspan(used, samplesPerFrame), pendingPosition_ + std::int64_t(used));
    }
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(used));
    pendingPosition_ += std::int64_t(used);
}

void LiveUtterances::finish()
{
    if (open_) {
        utterance_.insert(utterance_.end(), pending_.begin(), pending_.end());
        close();
    }
    pending_.clear();
}

void LiveUtterances::take(std::span<const float> frame, std::int64_t position)
{
    const bool voice = voice_.isVoice(frame);
    if (!open_) {
        leadIn_.insert(leadIn_.end(), frame.begin(), frame.end());
        while (leadIn_.size() > samplesOf(policy_.leadIn)) leadIn_.pop_front();
        if (!voice) return;
        open_ = true;
        utterance_.assign(leadIn_.begin(), leadIn_.end());
        utteranceStart_ = position + std::int64_t(frame.size()) - std::int64_t(leadIn_.size());
        leadIn_.clear();
        quietSamples_ = 0;
        partialAt_ = 0;
        return;
    }
    utterance_.insert(utterance_.end(), frame.begin(), frame.end());
    quietSamples_ = voice ? 0 : quietSamples_ + frame.size();
    if (quietSamples_ >= samplesOf(policy_.closingPause) || utterance_.size() >= samplesOf(policy_.longest)) {
        close();
    } else if (partials_ && voice && utterance_.size() >= partialAt_ + samplesOf(policy_.partialStep)) {
        // Not in a pause: a partial there would hold up the final the pause may be about to bring.
        decodePartial();
    }
}

void LiveUtterances::close()
{
    open_ = false;
    const double offset = double(utteranceStart_) / sampleRate;
    std::size_t read = 0;
    finals_.run(
        [&](std::span<float> into) {
            const std::size_t count = std::min(into.size(), utterance_.size() - read);
            std::copy_n(utterance_.begin() + std::ptrdiff_t(read), count, into.begin());
            read += count;
            return count;
        },
        [&](const DecodedSpan& span) {
            for (SpokenSegment segment : spokenSegments(shortened_, vocabulary_, language_, span, timed_)) {
                segment.start += offset;
                segment.end += offset;
                for (SpokenWord& word : segment.words) {
                    word.start += offset;
                    word.end += offset;
                }
                deliver_(segment, true);
            }
        });
    utterance_.clear();
}

void LiveUtterances::decodePartial()
{
    // The step grows to what a partial costs, so that partials never take the time finals need.
    const auto step = std::max<std::size_t>(
        samplesOf(policy_.partialStep),
        std::size_t(std::chrono::duration<double>(partialCost_).count() * sampleRate));
    if (utterance_.size() < partialAt_ + step) return;
    const auto began = std::chrono::steady_clock::now();
    partialAt_ = utterance_.size();
    const std::size_t audio = std::min<std::size_t>(utterance_.size(), windowSamples);
    std::vector<float> window(windowSamples, 0.0f);
    std::copy_n(utterance_.begin(), audio, window.begin());
    shortened_.encode(window);
    const std::unique_ptr<DecoderState> state = shortened_.startDecoding(false);
    SearchOptions greedyOnly;
    greedyOnly.temperatures = {0.0};
    const DecodedWindow decoded =
        searchWindow(*state, finals_.prompt(), language_, vocabulary_, shortened_.textContext(), greedyOnly);
    const std::string text = vocabulary_.text(decoded.tokens);
    // A decoder that repeats itself has lost the audio; no partial is better than its loop.
    const bool repeats = compressionRatio(text) > SearchOptions{}.compressionRatioLimit;
    const bool heard = text.find_first_not_of(' ') != std::string::npos;
    if (!decoded.silent && heard && !repeats) {
        const double start = double(utteranceStart_) / sampleRate;
        SpokenSegment partial{text, start, start + double(utterance_.size()) / sampleRate, {}};
        deliver_(partial, false);
    }
    partialCost_ = std::chrono::steady_clock::now() - began;
}

}  // namespace ostrel::platform::whisper
