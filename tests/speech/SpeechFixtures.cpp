/*
 * Turns recordings into something the speech tests can compare, by two routes. samplesOf and
 * decodedWords drive a single decoder directly with raw samples, while transcribeFile goes through
 * the public chain of transcriber and analyzer and collects the results with readResults. The
 * settings functions at the end supply the variants the tests transcribe with.
 */
#include "SpeechFixtures.hpp"

#include "platform/ffmpeg/FfmpegAudioFiles.hpp"

namespace ostrel::testing {

// Joins the pieces with nothing in between, so any space between words has to come from the
// results themselves.
std::string Transcript::text() const
{
    std::string text;
    for (const platform::SpeechResult& result : results) text += result.text.characters();
    return text;
}

// Reads the whole file as 16 kHz mono 16-bit samples. A file that cannot be opened gives an empty
// vector.
std::vector<std::int16_t> samplesOf(const std::string& path)
{
    platform::FfmpegAudioFiles files;
    std::vector<std::int16_t> samples;
    std::unique_ptr<platform::AudioFileReader> reader = files.openForReading(path);
    if (!reader) return samples;
    const std::optional<platform::AudioFormat> format =
        platform::AudioFormat::make(platform::SampleType::int16, 16000, 1, true);
    const std::shared_ptr<platform::PCMBuffer> buffer = platform::PCMBuffer::make(*format, 4096);
    // Stops on a failed read and also on an empty block, so an end of input reported as a
    // successful read of 0 frames cannot loop forever. The samples are copied out before the next
    // read reuses the buffer.
    while (reader->read(*buffer) && buffer->frameLength() > 0) {
        samples.insert(samples.end(), buffer->int16ChannelData(0), buffer->int16ChannelData(0) + buffer->frameLength());
    }
    return samples;
}

// Writes each word with its frames, such as "young@12-40 ", so comparing two strings compares the
// timing too. An empty string means failure or no words at all.
std::string decodedWords(platform::PocketsphinxDecoder& decoder, const std::vector<std::int16_t>& samples)
{
    std::string words;
    const platform::HypothesisHandler collect = [&](const std::vector<platform::DecodedWord>& found, bool) {
        for (const platform::DecodedWord& word : found) {
            words += word.text + "@" + std::to_string(word.startFrame) + "-" + std::to_string(word.endFrame) + " ";
        }
    };
    // The handler may add words in both of the later steps, so endStream must run before the text
    // is complete. If a step fails, the ones after it are skipped and the words so far are
    // dropped.
    if (!decoder.beginStream(platform::PocketsphinxDecoder::fileBlockSamples) ||
        !decoder.process(samples.data(), samples.size(), false, collect) || !decoder.endStream(collect)) {
        return {};
    }
    return words;
}

Transcript readResults(platform::SpeechTranscriber& transcriber, Transcript transcript)
{
    platform::SpeechResult result;
    // Stores every status, so when the loop ends transcript.end holds the one that ended it.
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
    if (!reader) return transcript;
    std::shared_ptr<platform::SpeechTranscriber> transcriber = recognition.makeTranscriber(settings);
    std::unique_ptr<platform::SpeechAnalyzer> analyzer = recognition.makeAnalyzer({transcriber});
    transcript.analyzed = analyzer->analyzeSequence(*reader);
    // Called even if the analysis failed, and before any result is read. Both happen on this
    // thread, so the results have to wait in the transcriber until then.
    transcript.finalized = analyzer->finalizeAndFinishThroughEndOfInput();
    return readResults(*transcriber, std::move(transcript));
}

platform::TranscriberSettings presetSettings()
{
    platform::TranscriberSettings settings;
    settings.locale = {"en-US"};
    settings.preset = platform::TranscriberPreset::transcription;
    return settings;
}

// Sets no preset: beyond the locale, only the time range differs from the defaults.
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
