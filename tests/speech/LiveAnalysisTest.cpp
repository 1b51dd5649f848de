/*
 * Feeds samples to the recogniser in small buffers from a second thread, as a microphone would,
 * and checks the partial and final results. analyzeLive prepares and starts the analyzer, lets
 * feed fill the input stream and close it, finalises, and only then reads the results. The tests
 * vary the settings, the first time stamp, the amount of input and the buffer format.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "SpeechFixtures.hpp"
#include "platform/linux/speech/PocketsphinxSpeechRecognition.hpp"
#include "support/Librivox.hpp"
#include "support/Text.hpp"

namespace ostrel::testing {
namespace {

using platform::AnalyzerInput;
using platform::AnalyzerInputStream;
using platform::AudioFormat;
using platform::PCMBuffer;
using platform::PocketsphinxSpeechRecognition;
using platform::SampleType;
using platform::SpeechResult;

// make returns an optional, which is opened here without a check because these values are a format
// it accepts. feed and analyzeLive use it unless told otherwise.
const AudioFormat liveFormat = *AudioFormat::make(SampleType::int16, 16000, 1, true);

// Yields the samples in chunks of the given odd size, stamped from the given first frame on.
void feed(AnalyzerInputStream& stream, const std::vector<std::int16_t>& samples, std::size_t chunk,
          std::int64_t firstFrame, const AudioFormat& format = liveFormat)
{
    // chunk must not be 0, or start would never move on.
    for (std::size_t start = 0; start < samples.size(); start += chunk) {
        // The last buffer takes what is left: 32000 samples in chunks of 1237 give 25 full
        // buffers, 30925 samples, and one of 1075.
        const auto frames = std::uint32_t(std::min(chunk, samples.size() - start));
        std::shared_ptr<PCMBuffer> buffer = PCMBuffer::make(format, frames);
        // In any other format the buffer gets its length and time stamp but no samples, which is
        // enough for a test of how such buffers are refused.
        if (format.sampleType() == SampleType::int16) {
            std::copy_n(samples.begin() + std::ptrdiff_t(start), frames, buffer->int16ChannelData(0));
        }
        buffer->setFrameLength(frames);
        // The time is a frame count over 16000 to the second, so with firstFrame 160000 the first
        // buffer is stamped at ten seconds.
        stream.yield(AnalyzerInput{buffer, {firstFrame + std::int64_t(start), 16000}});
    }
    // Closes the input. This also happens when there are no samples, so the analysis can reach the
    // end of input in that case as well.
    stream.finish();
}

class LiveAnalysis : public SilentTest {
protected:
    // Runs a live analysis while the samples arrive from another thread.
    Transcript analyzeLive(const platform::TranscriberSettings& settings, const std::vector<std::int16_t>& samples,
                           std::int64_t firstFrame = 0, const AudioFormat& bufferFormat = liveFormat)
    {
        std::shared_ptr<platform::SpeechTranscriber> transcriber = recognition.makeTranscriber(settings);
        std::unique_ptr<platform::SpeechAnalyzer> analyzer = recognition.makeAnalyzer({transcriber});
        auto stream = std::make_shared<AnalyzerInputStream>();
        Transcript transcript;
        // start is not called if the preparation fails. Both come before the producer thread, so
        // the analyzer is already running when the first buffer arrives.
        transcript.analyzed = analyzer->prepareToAnalyze(recognition.bestAvailableAudioFormat({transcriber})) &&
                              analyzer->start(stream);
        std::thread producer([&] { feed(*stream, samples, 1237, firstFrame, bufferFormat); });
        // The thread uses this function's variables by reference, so it has to end before they do.
        // After the join all buffers have been handed over and the stream is closed.
        producer.join();
        transcript.finalized = analyzer->finalizeAndFinishThroughEndOfInput();
        // The results are read after the analysis has ended; until then partials and finals wait
        // in the transcriber.
        return readResults(*transcriber, std::move(transcript));
    }

    PocketsphinxSpeechRecognition recognition;
};

std::string finalText(const Transcript& transcript)
{
    std::string text;
    for (const SpeechResult& result : transcript.results) {
        // A partial holds words that come again in the final result after it, so adding both would
        // double them.
        if (result.isFinal) text += result.text.characters();
    }
    return text;
}

TEST_F(LiveAnalysis, OddChunksGivePartialsWhileSpeakingThenFinals)
{
    const std::vector<std::int16_t> samples = samplesOf(librivoxPath("sense_and_sensibility_01_austen_64kb-0870"));
    // 100000 samples are 6.25 seconds, long enough for partials to appear before the speech ends.
    // A clip that could not be read stops the test here.
    ASSERT_GT(samples.size(), 100000u);
    const Transcript transcript = analyzeLive(volatileSettings(), samples);
    ASSERT_TRUE(transcript.analyzed && transcript.finalized);
    EXPECT_EQ(transcript.end, platform::ResultsStatus::finished);
    ASSERT_FALSE(transcript.results.empty());
    EXPECT_FALSE(transcript.results.front().isFinal);
    EXPECT_TRUE(transcript.results.back().isFinal);
    const double duration = double(samples.size()) / 16000;
    std::string previousPartial;
    for (const SpeechResult& result : transcript.results) {
        const std::string text = result.text.characters();
        EXPECT_FALSE(wordsOf(text).empty());
        EXPECT_GE(result.range.start.seconds(), 0);
        // A hundredth of a second, 160 samples, is allowed beyond the end of the input.
        EXPECT_LE(result.range.endSeconds(), duration + 0.01);
        if (!result.isFinal) {
            EXPECT_NE(text, previousPartial) << "a partial repeated";
        }
        // A final result clears the memory, so the next utterance may open with the same text as
        // an earlier partial. Only repeats within one utterance count.
        previousPartial = result.isFinal ? "" : text;
    }
    const std::string text = finalText(transcript);
    for (const char* word : {"john", "leisure", "consider", "power"}) {
        const std::vector<std::string> words = wordsOf(text);
        EXPECT_NE(std::find(words.begin(), words.end(), word), words.end()) << word << " in " << text;
    }
    EXPECT_EQ(text.find("  "), std::string::npos) << text;
}

TEST_F(LiveAnalysis, WithoutVolatileResultsOnlyFinalsComeAtTheInputsTimes)
{
    // The input's own timeline starts ten seconds in: results say where on it they lie.
    const std::vector<std::int16_t> samples = samplesOf(librivoxPath("sense_and_sensibility_01_austen_64kb-0880"));
    // 160000 frames at 16000 to the second are the ten seconds expected below. Results timed from
    // the first sample received would start near 0 and fail.
    const Transcript transcript = analyzeLive(timedSettings(), samples, 160000);
    ASSERT_TRUE(transcript.analyzed && transcript.finalized);
    ASSERT_FALSE(transcript.results.empty());
    for (const SpeechResult& result : transcript.results) {
        EXPECT_TRUE(result.isFinal);
        EXPECT_GE(result.range.start.seconds(), 10.0);
        EXPECT_LE(result.range.endSeconds(), 10.0 + double(samples.size()) / 16000 + 0.01);
    }
    // The two words are looked for as one phrase, so this also checks the single space between
    // them.
    EXPECT_NE(finalText(transcript).find("young man"), std::string::npos) << finalText(transcript);
}

TEST_F(LiveAnalysis, InputEndingAtOnceGivesNoResults)
{
    // With no samples feed yields no buffer and only closes the stream.
    const Transcript transcript = analyzeLive(volatileSettings(), {});
    EXPECT_TRUE(transcript.analyzed && transcript.finalized);
    EXPECT_EQ(transcript.end, platform::ResultsStatus::finished);
    EXPECT_TRUE(transcript.results.empty());
}

TEST_F(LiveAnalysis, InputInAnotherFormatIsRefused)
{
    // Rate and channel count are those of liveFormat; the sample type is not.
    const AudioFormat floats = *AudioFormat::make(SampleType::float32, 16000, 1, false);
    std::shared_ptr<platform::SpeechTranscriber> transcriber = recognition.makeTranscriber(volatileSettings());
    EXPECT_FALSE(recognition.makeAnalyzer({transcriber})->prepareToAnalyze(floats));

    // Buffers that do not match the prepared format are never read as samples.
    const Transcript transcript = analyzeLive(volatileSettings(), std::vector<std::int16_t>(32000), 0, floats);
    // Preparing uses the recogniser's own format and comes before the first buffer, so it
    // succeeds. The wrong buffers show up later, in the finalising and in the status of the
    // results.
    EXPECT_TRUE(transcript.analyzed);
    EXPECT_FALSE(transcript.finalized);
    EXPECT_EQ(transcript.end, platform::ResultsStatus::failed);
}

}  // namespace
}  // namespace ostrel::testing
