#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "SpeechFixtures.hpp"
#include "platform/linux/speech/PocketsphinxSpeechRecognition.hpp"
#include "support/Librivox.hpp"
#include "support/ScratchFolder.hpp"
#include "support/Shell.hpp"
#include "support/Text.hpp"
#include "support/WordErrors.hpp"

namespace ostrel::testing {
namespace {

using platform::PocketsphinxSpeechRecognition;
using platform::SpeechResult;

class FileAnalysis : public SilentTest {
protected:
    // GoogleTest builds a new fixture for each test, so what the decoders heard in one test cannot
    // reach the next. Within a test the recogniser is shared.
    PocketsphinxSpeechRecognition recognition;
};

bool containsWord(const std::string& text, const std::string& word)
{
    // Whole words are compared, so "man" is not found in a text that only has "woman".
    const std::vector<std::string> words = wordsOf(text);
    return std::find(words.begin(), words.end(), word) != words.end();
}

// The text the job prints: results joined as they are, single spaces, no tokens of the engine.
void expectCleanText(const std::string& text)
{
    EXPECT_EQ(text.find("  "), std::string::npos) << text;
    // These characters occur in the engine's own marks, such as <sil>, [NOISE] or the (2) of an
    // alternate pronunciation, and never in plain words.
    EXPECT_EQ(text.find_first_of("<>[]()+"), std::string::npos) << text;
    // front() and back() are undefined on an empty string. An empty text passes here, so a caller
    // that expects words has to check for them itself.
    if (!text.empty()) {
        EXPECT_NE(text.front(), ' ') << text;
        EXPECT_NE(text.back(), ' ') << text;
    }
}

TEST_F(FileAnalysis, LibrivoxClipGivesItsWordsInFinalResults)
{
    const Transcript transcript =
        transcribeFile(recognition, librivoxPath("sense_and_sensibility_01_austen_64kb-0880"), presetSettings());
    // The checks below need a complete run, so the test stops here instead of reporting missing
    // words after a failed analysis.
    ASSERT_TRUE(transcript.analyzed && transcript.finalized);
    EXPECT_EQ(transcript.end, platform::ResultsStatus::finished);
    ASSERT_FALSE(transcript.results.empty());
    for (const SpeechResult& result : transcript.results) {
        EXPECT_TRUE(result.isFinal);
        EXPECT_FALSE(result.text.runs.empty());
        // presetSettings asks for no times, so a run must not carry any.
        for (const auto& run : result.text.runs) EXPECT_FALSE(run.audioTimeRange.has_value());
    }
    const std::string text = transcript.text();
    // A few words stand for the clip: the engine may mishear others without failing the test.
    for (const char* word : {"he", "was", "not", "young", "man"}) EXPECT_TRUE(containsWord(text, word)) << text;
    expectCleanText(text);
}

TEST_F(FileAnalysis, SynthesisedSpeechIsRecognised)
{
    // Formant synthesis is far from the voices the model learnt: the engine's own command line
    // hears "hello world" as "the ah world". Each sentence is asked for a word it does get.
    ScratchFolder folder;
    const struct {
        const char* voice;
        const char* sentence;
        const char* word;
    } cases[] = {{"en-us", "hello world", "world"}, {"en", "one two three four five six seven", "three"}};
    for (const auto& entry : cases) {
        // Both rounds write to the same path; the second recording replaces the first, which has
        // been transcribed by then.
        const std::string speech = folder.path("speech.wav");
        // The sentence goes to the shell in single quotes, so a new case must not contain an
        // apostrophe.
        ASSERT_TRUE(runQuietly(std::string("espeak-ng -s 140 -v ") + entry.voice + " -w " + speech + " '" + entry.sentence + "'"));
        const Transcript transcript = transcribeFile(recognition, speech, presetSettings());
        ASSERT_TRUE(transcript.analyzed && transcript.finalized);
        EXPECT_TRUE(containsWord(transcript.text(), entry.word)) << entry.sentence << ": " << transcript.text();
    }
}

// Four seconds of digital silence, and of quiet brown noise: the same noise every run.
struct QuietRecordings {
    // Members are initialised in the order they are declared: the folder must come first, then the
    // paths made from it, and made last, since its commands write to both paths.
    ScratchFolder folder;
    std::string silence = folder.path("silence.wav");
    std::string hum = folder.path("hum.wav");
    // trim 0 4 ends what would be endless silence after four seconds. -R makes sox start its
    // random numbers from the same seed, and vol 0.002 keeps the noise near 65 of the 32767 steps
    // of a 16-bit sample. The noise is stereo at 44100 Hz, so it also differs in format from the
    // silence. If the first command fails, the second is not run and made is false.
    bool made = runQuietly("sox -n -r 16000 -c 1 -b 16 " + silence + " trim 0 4") &&
                runQuietly("sox -R -n -r 44100 -c 2 -b 16 " + hum + " synth 4 brownnoise vol 0.002");
};

TEST_F(FileAnalysis, SilenceAndNoiseGiveNoResults)
{
    const QuietRecordings quiet;
    ASSERT_TRUE(quiet.made);
    for (const std::string& path : {quiet.silence, quiet.hum}) {
        const Transcript transcript = transcribeFile(recognition, path, timedSettings());
        ASSERT_TRUE(transcript.analyzed && transcript.finalized) << path;
        // Hearing nothing is a normal end, not a failure: the status is finished although the list
        // of results is empty.
        EXPECT_EQ(transcript.end, platform::ResultsStatus::finished) << path;
        EXPECT_TRUE(transcript.results.empty()) << path << ": " << transcript.text();
    }
}

// Each word with where it lies, to the sample.
std::string timedWords(const Transcript& transcript)
{
    std::string words;
    for (const SpeechResult& result : transcript.results) {
        for (const auto& run : result.text.runs) {
            words += run.text;
            // Start and duration are written as the integers they are stored as, so two strings
            // are equal only if the times match exactly. A word "young" starting at 16000 and
            // lasting 4800 gives "young@16000+4800". A run without a time gives its text alone.
            if (run.audioTimeRange) words += "@" + std::to_string(run.audioTimeRange->start.value) + "+" + std::to_string(run.audioTimeRange->duration.value);
            words += "\n";
        }
    }
    return words;
}

TEST_F(FileAnalysis, ARecordingIsHeardAsByAFreshDecoderWhateverCameBefore)
{
    // Decoders go back to a pool and serve the next recording: what one heard before must not
    // change what it hears. Noise after silence was heard as words when it did.
    const QuietRecordings quiet;
    ASSERT_TRUE(quiet.made);
    const std::string& silence = quiet.silence;
    const std::string& hum = quiet.hum;
    const std::string speech = librivoxPath(librivoxClips().front());
    std::map<std::string, std::string> fresh;
    // The reference for each recording comes from a recogniser made for it alone, so its decoders
    // have heard nothing before.
    for (const std::string& path : {silence, hum, speech}) {
        PocketsphinxSpeechRecognition own;
        fresh[path] = timedWords(transcribeFile(own, path, timedSettings()));
    }
    // The fixture's recogniser serves all six in turn. The order puts hum after silence and after
    // speech, and speech after hum and after silence, so that each of the two is heard after two
    // different predecessors.
    for (const std::string& path : {silence, hum, speech, hum, silence, speech}) {
        EXPECT_EQ(timedWords(transcribeFile(recognition, path, timedSettings())), fresh[path]) << path;
    }
}

TEST_F(FileAnalysis, TimedWordsAreRunsInOrderInsideTheFile)
{
    // The clips one after the other: several utterances, so several results to join.
    ScratchFolder folder;
    const std::string joined = folder.path("joined.wav");
    std::string command = "sox";
    // Given several inputs, sox writes them one after the other to the last path on its command
    // line.
    for (const std::string& clip : librivoxClips()) command += " " + librivoxPath(clip);
    ASSERT_TRUE(runQuietly(command + " " + joined));
    // Length in seconds of the joined clips, used as the upper bound for word ends. It has to be
    // changed together with the list of clips.
    const double duration = 24.73;

    const Transcript transcript = transcribeFile(recognition, joined, timedSettings());
    ASSERT_TRUE(transcript.analyzed && transcript.finalized);
    ASSERT_GE(transcript.results.size(), 2u);
    double previousEnd = 0;
    for (std::size_t index = 0; index < transcript.results.size(); ++index) {
        const SpeechResult& result = transcript.results[index];
        EXPECT_TRUE(result.isFinal);
        // The first result starts without a space and each later one with it, so appending them as
        // they are leaves one space between words.
        EXPECT_EQ(result.text.characters().front() == ' ', index > 0) << result.text.characters();
        ASSERT_FALSE(result.text.runs.empty());
        // A result reaches from the start of its first word to the end of its last.
        EXPECT_DOUBLE_EQ(result.range.start.seconds(), result.text.runs.front().audioTimeRange->start.seconds());
        EXPECT_DOUBLE_EQ(result.range.endSeconds(), result.text.runs.back().audioTimeRange->endSeconds());
        for (const auto& run : result.text.runs) {
            ASSERT_TRUE(run.audioTimeRange.has_value()) << run.text;
            const std::vector<std::string> words = wordsOf(run.text);
            // One word to a run: this is what ties a time range to a single word.
            EXPECT_EQ(words.size(), 1u) << run.text;
            const double start = run.audioTimeRange->start.seconds();
            const double end = run.audioTimeRange->endSeconds();
            // Words may touch but not overlap. The tiny allowance covers rounding when times are
            // turned into seconds. previousEnd is kept from one result to the next, so the results
            // must not overlap either.
            EXPECT_GE(start, previousEnd - 1e-9) << run.text;
            EXPECT_GT(end, start) << run.text;
            EXPECT_LE(end, duration) << run.text;
            previousEnd = end;
        }
    }
    const std::string text = transcript.text();
    expectCleanText(text);
    std::vector<std::string> reference;
    for (const std::string& clip : librivoxClips()) {
        for (const std::string& word : wordsOf(librivoxReference(clip))) reference.push_back(word);
    }
    // The engine's own command line gets about a third of these words wrong.
    EXPECT_LE(wordErrors(reference, wordsOf(text)).errors, reference.size() / 2) << text;
}

// Each word with its time range, one result a line: what two transcripts must share to be the same.
std::string timedText(const Transcript& transcript)
{
    std::string text;
    for (const SpeechResult& result : transcript.results) {
        for (const auto& run : result.text.runs) {
            text += run.text;
            if (run.audioTimeRange) {
                text += "@" + std::to_string(run.audioTimeRange->start.seconds()) + "+" +
                        std::to_string(run.audioTimeRange->duration.seconds());
            }
        }
        text += "\n";
    }
    return text;
}

TEST_F(FileAnalysis, PoolsOfEverySizeHearTheSameWords)
{
    // Long enough for several pieces, more of them than some pool sizes have decoders, so that one
    // decoder decodes two pieces; short enough for the sanitizer builds.
    ScratchFolder folder;
    const std::string longFile = folder.path("long.wav");
    std::string command = "sox";
    std::vector<std::string> reference;
    for (int round = 0; round < 2; ++round) {
        for (const std::string& clip : librivoxClips()) {
            command += " " + librivoxPath(clip);
            for (const std::string& word : wordsOf(librivoxReference(clip))) reference.push_back(word);
        }
    }
    ASSERT_TRUE(runQuietly(command + " " + longFile));

    PocketsphinxSpeechRecognition single(PocketsphinxSpeechRecognition::defaultModelRoot, 1);
    const Transcript alone = transcribeFile(single, longFile, timedSettings());
    ASSERT_TRUE(alone.analyzed && alone.finalized);
    // The engine's own command line gets about a third of these words wrong.
    EXPECT_LE(wordErrors(reference, wordsOf(alone.text())).errors, reference.size() / 2) << alone.text();
    for (const unsigned decoders : {2u, 3u}) {
        PocketsphinxSpeechRecognition pooled(PocketsphinxSpeechRecognition::defaultModelRoot, decoders);
        const Transcript shared = transcribeFile(pooled, longFile, timedSettings());
        ASSERT_TRUE(shared.analyzed && shared.finalized);
        EXPECT_EQ(timedText(shared), timedText(alone)) << decoders << " decoders";
    }
    // Pieces decoded apart come back in time order on the file's own timeline.
    double previousStart = -1;
    for (const SpeechResult& result : alone.results) {
        EXPECT_GT(result.range.start.seconds(), previousStart);
        previousStart = result.range.start.seconds();
    }
    EXPECT_GT(previousStart, 30.0);
}

// Promises 32000 frames, two seconds at 16000 Hz, but delivers one buffer of silence and then
// reports failure on each further read. With a buffer of 4096 frames, the analysis gets 4096 of
// the 32000 and then false.
class FailingReader : public platform::AudioFileReader {
public:
    const platform::AudioFormat& fileFormat() const override { return format_; }
    std::int64_t length() const override { return 32000; }
    bool read(platform::PCMBuffer& into) override
    {
        // The counter is compared before it is raised: the first call sees 0 and goes on, the
        // second sees 1 and fails.
        if (reads_++ > 0) return false;
        // The format has a single channel, so filling channel 0 fills the whole buffer.
        std::fill(into.int16ChannelData(0), into.int16ChannelData(0) + into.frameCapacity(), std::int16_t(0));
        return into.setFrameLength(into.frameCapacity());
    }

private:
    platform::AudioFormat format_ = *platform::AudioFormat::make(platform::SampleType::int16, 16000, 1, true);
    int reads_ = 0;
};

TEST_F(FileAnalysis, FileThatStopsDecodingFailsTheAnalysis)
{
    FailingReader reader;
    std::shared_ptr<platform::SpeechTranscriber> transcriber = recognition.makeTranscriber(presetSettings());
    std::unique_ptr<platform::SpeechAnalyzer> analyzer = recognition.makeAnalyzer({transcriber});
    // The first read succeeds, so the failure comes in the middle of the analysis and has to be
    // carried out through the return value.
    EXPECT_FALSE(analyzer->analyzeSequence(reader));
}

}  // namespace
}  // namespace ostrel::testing
