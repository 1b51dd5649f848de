/*
 * Cuts a live sample stream into utterances and hands out their text, provisional while one grows
 * and final once it closes. feed regroups the input into whole frames, and take runs each through
 * voice detection, then keeps it as lead-in or appends it to the open utterance. Decoding happens
 * inside these calls, so feed returns only after any decoding it set off. Finals may be decoded
 * during a pause and held until close delivers them; only then does the prompt text they leave
 * replace the one before.
 */
#include "platform/linux/whisper/LiveUtterances.hpp"

#include <algorithm>

#include "platform/linux/whisper/WindowSearch.hpp"

namespace ostrel::platform::whisper {
namespace {

// Truncates to whole samples: at 16000 a second, 0.3 s is 4800 samples, or 30 frames of 160.
std::size_t samplesOf(double seconds)
{
    return std::size_t(seconds * sampleRate);
}

}  // namespace

// finals_ keeps a reference to finalWindows_, so that member must stay declared before it. finals_
// holds a value from here on, which decodeFinals and decodePartial rely on.
LiveUtterances::LiveUtterances(WindowModel& windows, const WhisperVocabulary& vocabulary, int language, bool partials,
                               bool timed, Delivery deliver, UtterancePolicy policy)
    : vocabulary_(vocabulary),
      language_(language),
      partials_(partials),
      timed_(timed),
      deliver_(std::move(deliver)),
      policy_(policy),
      partialWindows_(windows, vocabulary, samplesOf(policy.partialMargin)),
      finalWindows_(windows, vocabulary, samplesOf(policy.finalsMargin)),
      finals_(std::in_place, finalWindows_, vocabulary, language)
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
    // With 100 samples pending, 300 more make two frames; 80 stay and pendingPosition_ moves on by
    // 320.
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(used));
    pendingPosition_ += std::int64_t(used);
}

void LiveUtterances::finish()
{
    if (open_) {
        // When finals are already held in ahead_, close delivers those and this tail is not
        // decoded.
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
        // leadIn_ already ends with this frame, hence the return below before the append.
        utterance_.assign(leadIn_.begin(), leadIn_.end());
        // Counts back from this frame's end: position 16000 with 4800 samples held gives 11360.
        utteranceStart_ = position + std::int64_t(frame.size()) - std::int64_t(leadIn_.size());
        leadIn_.clear();
        quietSamples_ = 0;
        // Zero lets the lead-in count towards the first partial: 4800 samples of it leave 3200 to
        // reach the default step of 8000.
        partialAt_ = 0;
        return;
    }
    utterance_.insert(utterance_.end(), frame.begin(), frame.end());
    quietSamples_ = voice ? 0 : quietSamples_ + frame.size();
    // The utterance goes on: finals decoded before this voice would miss it.
    if (voice) ahead_.reset();
    if (quietSamples_ >= samplesOf(policy_.closingPause) || utterance_.size() >= samplesOf(policy_.longest)) {
        close();
    } else if (!voice && !ahead_ && quietSamples_ >= samplesOf(policy_.finalsAhead)) {
        // Once per pause, as ahead_ stays set until voice resets it or close takes it. By default
        // 30 quiet frames lead here and 60 to the close.
        ahead_.emplace(decodeFinals());
    } else if (partials_ && voice && utterance_.size() >= partialAt_ + samplesOf(policy_.partialStep)) {
        // Not in a pause: a partial there would hold up the final the pause may be about to bring.
        decodePartial();
    }
}

void LiveUtterances::close()
{
    open_ = false;
    // What the pause added since the finals were decoded holds no voice.
    Decoded decoded = ahead_ ? std::move(*ahead_) : decodeFinals();
    ahead_.reset();
    // The class holds references and so cannot be assigned, only built anew in place.
    finals_.emplace(decoded.transcription);
    for (const SpokenSegment& segment : decoded.finals) deliver_(segment, true);
    utterance_.clear();
}

LiveUtterances::Decoded LiveUtterances::decodeFinals()
{
    // A copy, so that the previous text moves on only with finals that are said.
    Decoded decoded{*finals_, {}};
    // Decoded times count from the utterance's start; one that starts at sample 11360 adds 0.71 s.
    const double offset = double(utteranceStart_) / sampleRate;
    std::size_t read = 0;
    decoded.transcription.run(
        [&](std::span<float> into) {
            const std::size_t count = std::min(into.size(), utterance_.size() - read);
            std::copy_n(utterance_.begin() + std::ptrdiff_t(read), count, into.begin());
            read += count;
            return count;
        },
        [&](const DecodedSpan& span) {
            for (SpokenSegment segment : spokenSegments(finalWindows_, vocabulary_, language_, span, timed_)) {
                segment.start += offset;
                segment.end += offset;
                for (SpokenWord& word : segment.words) {
                    word.start += offset;
                    word.end += offset;
                }
                decoded.finals.push_back(std::move(segment));
            }
        });
    return decoded;
}

void LiveUtterances::decodePartial()
{
    // The step grows to what a partial costs, so that partials never take the time finals need.
    const auto step = std::max<std::size_t>(
        samplesOf(policy_.partialStep),
        std::size_t(std::chrono::duration<double>(partialCost_).count() * sampleRate));
    // A last partial that took 0.8 s raises the step from 8000 samples to 12800.
    if (utterance_.size() < partialAt_ + step) return;
    const auto began = std::chrono::steady_clock::now();
    // Set before decoding, so that a partial withheld below also waits a full step.
    partialAt_ = utterance_.size();
    const std::size_t audio = std::min<std::size_t>(utterance_.size(), windowSamples);
    std::vector<float> window(windowSamples, 0.0f);
    std::copy_n(utterance_.begin(), audio, window.begin());
    partialWindows_.encode(window);
    const std::unique_ptr<DecoderState> state = partialWindows_.startDecoding(false);
    SearchOptions greedyOnly;
    greedyOnly.temperatures = {0.0};
    const DecodedWindow decoded =
        searchWindow(*state, finals_->prompt(), language_, vocabulary_, partialWindows_.textContext(), greedyOnly);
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
