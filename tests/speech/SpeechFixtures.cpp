/*
 * Turns recordings into text that speech tests can compare. One path decodes a file to samples and
 * feeds them straight to a decoder, giving a string of words with their frames; the other runs the
 * file through a transcriber and analyzer and gathers the results in a Transcript. The two-clip
 * helpers build on the first path: a decoder working alone sets the expected words, and two
 * decoders on separate threads must then reproduce them.
 */
#include "SpeechFixtures.hpp"

#include <thread>

#include "platform/ffmpeg/FfmpegAudioFiles.hpp"
#include "support/Librivox.hpp"

namespace ostrel::testing {

// Joins the results in arrival order with nothing put between them, so any spacing has to come
// from the results themselves.
std::string Transcript::text() const
{
    std::string text;
    for (const platform::SpeechResult& result : results) text += result.text.characters();
    return text;
}

std::vector<std::int16_t> samplesOf(const std::string& path)
{
    platform::FfmpegAudioFiles files;
    std::vector<std::int16_t> samples;
    std::unique_ptr<platform::AudioFileReader> reader = files.openForReading(path);
    if (!reader) return samples;
    const std::optional<platform::AudioFormat> format =
        platform::AudioFormat::make(platform::SampleType::int16, 16000, 1, true);
    const std::shared_ptr<platform::PCMBuffer> buffer = platform::PCMBuffer::make(*format, 4096);
    // Stops at a failed read or at one that yields no frames, and keeps the samples gathered until
    // then.
    while (reader->read(*buffer) && buffer->frameLength() > 0) {
        // Copies only the frames this read filled, not the whole buffer; with one channel a frame
        // is one sample.
        samples.insert(samples.end(), buffer->int16ChannelData(0), buffer->int16ChannelData(0) + buffer->frameLength());
    }
    return samples;
}

std::string decodedWords(platform::PocketsphinxDecoder& decoder, const std::vector<std::int16_t>& samples)
{
    std::string words;
    // A word "hello" over frames 12 to 40 is added as "hello@12-40 ", so a shift in timing shows
    // up in a comparison as well as a different word.
    const platform::HypothesisHandler collect = [&](const std::vector<platform::DecodedWord>& found, bool) {
        for (const platform::DecodedWord& word : found) {
            words += word.text + "@" + std::to_string(word.startFrame) + "-" + std::to_string(word.endFrame) + " ";
        }
    };
    // The same handler goes to endStream, so words that come out only when the stream closes are
    // kept too. If any step fails, the words collected so far are dropped rather than returned as
    // a full result.
    if (!decoder.beginStream(platform::PocketsphinxDecoder::fileBlockSamples) ||
        !decoder.process(samples.data(), samples.size(), false, collect) || !decoder.endStream(collect)) {
        return {};
    }
    return words;
}

// Takes the transcript by value and hands it back, so flags the caller has already set survive.
Transcript readResults(platform::SpeechTranscriber& transcriber, Transcript transcript)
{
    platform::SpeechResult result;
    // The status that ends the loop stays in transcript.end, which lets a test tell how the
    // results stopped.
    while ((transcript.end = transcriber.results().next(result)) == platform::ResultsStatus::result) {
        transcript.results.push_back(result);
    }
    return transcript;
}

Transcript transcribeFile(platform::SpeechRecognition& recognition, const std::string& path,
                          const platform::TranscriberSettings& settings)
{
    platform::FfmpegAudioFiles files;
    Transcript transcript;
    std::unique_ptr<platform::AudioFileReader> reader = files.openForReading(path);
    // A file that cannot be opened gives the defaults: no results, both flags false and end set to
    // failed.
    if (!reader) return transcript;
    std::shared_ptr<platform::SpeechTranscriber> transcriber = recognition.makeTranscriber(settings);
    std::unique_ptr<platform::SpeechAnalyzer> analyzer = recognition.makeAnalyzer({transcriber});
    transcript.analyzed = analyzer->analyzeSequence(*reader);
    // Runs even when the analysis reported failure; the two outcomes are recorded separately.
    transcript.finalized = analyzer->finalizeAndFinishThroughEndOfInput();
    return readResults(*transcriber, std::move(transcript));
}

TwoClipsHeardAlone twoClipsHeardAlone(const platform::PocketsphinxModelFiles& files)
{
    TwoClipsHeardAlone clips;
    const std::vector<std::string> names = librivoxClips();
    const std::unique_ptr<platform::PocketsphinxDecoder> alone = platform::PocketsphinxDecoder::load(files);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // the loop below therefore checks the decoder again.
    EXPECT_NE(alone, nullptr);
    for (std::size_t index = 0; index < 2; ++index) {
        clips.samples[index] = samplesOf(librivoxPath(names.at(index)));
        if (alone) clips.words[index] = decodedWords(*alone, clips.samples[index]);
    }
    // A failed decode also gives an empty string, so without this check a broken baseline could
    // match equally empty results later.
    EXPECT_NE(clips.words[0], "");
    return clips;
}

void expectParallelDecodersHearAsAlone(platform::PocketsphinxDecoder& one, platform::PocketsphinxDecoder& other,
                                       const TwoClipsHeardAlone& clips)
{
    // Indexed by decoder, then by clip. Each thread writes only its own row, so no lock is needed.
    std::string heard[2][2];
    std::thread beside([&] {
        heard[1][1] = decodedWords(other, clips.samples[1]);
        heard[1][0] = decodedWords(other, clips.samples[0]);
    });
    heard[0][0] = decodedWords(one, clips.samples[0]);
    heard[0][1] = decodedWords(one, clips.samples[1]);
    // The rows may be compared only after the join, when the other thread has finished writing.
    beside.join();
    for (const auto& byDecoder : heard) {
        EXPECT_EQ(byDecoder[0], clips.words[0]);
        EXPECT_EQ(byDecoder[1], clips.words[1]);
    }
}

platform::TranscriberSettings presetSettings()
{
    platform::TranscriberSettings settings;
    settings.locale = {"en-US"};
    settings.preset = platform::TranscriberPreset::transcription;
    return settings;
}

platform::TranscriberSettings timedSettings()
{
    platform::TranscriberSettings settings;
    settings.locale = {"en-US"};
    settings.attributes.audioTimeRange = true;
    return settings;
}

platform::TranscriberSettings volatileSettings()
{
    platform::TranscriberSettings settings;
    settings.locale = {"en-US"};
    settings.reporting = {true, true};
    return settings;
}

}  // namespace ostrel::testing
