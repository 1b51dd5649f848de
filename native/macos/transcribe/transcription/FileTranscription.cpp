/*
 * Turns one audio file into a single JSON line and ends the process. transcribe works strictly in
 * order: locale and model, opening the file, analysis of the whole file, then the results, which
 * are joined into one text and, when segments are wanted, passed through timedWords as well. Every
 * failure it detects goes through fail, and the code after such a call relies on fail not
 * returning.
 */
#include "transcription/FileTranscription.hpp"

#include "output/JsonFormat.hpp"
#include "output/JsonLine.hpp"
#include "output/Milliseconds.hpp"
#include "transcription/Locales.hpp"
#include "transcription/TextTrimming.hpp"

namespace ostrel::Transcription {
namespace {

constexpr const char* couldNotTranscribe = "That recording could not be transcribed.";

// timedWords skips runs that carry no time range, so the range is requested here whenever words
// are to be reported.
platform::TranscriberSettings fileTranscriberSettings(const platform::Locale& locale, bool wantsSegments)
{
    platform::TranscriberSettings settings;
    settings.locale = locale;
    if (wantsSegments) {
        settings.attributes.audioTimeRange = true;
    } else {
        settings.preset = platform::TranscriberPreset::transcription;
    }
    return settings;
}

// The elements must already be JSON, since nothing is quoted or escaped here. No elements give [].
std::string jsonArray(const std::vector<std::string>& elements)
{
    std::string text = "[";
    for (std::size_t index = 0; index < elements.size(); ++index) {
        if (index > 0) text += ',';
        text += elements[index];
    }
    return text + "]";
}

}  // namespace

void transcribe(const Platform& platform, const std::string& path, const std::vector<std::string>& wanted,
                bool wantsSegments)
{
    // The model is checked before the file, so a missing model is reported whatever the file is.
    const platform::Locale locale = requireSupportedLocale(platform, wanted);
    requireInstalledModel(platform, locale);
    const std::unique_ptr<platform::AudioFileReader> file = platform.audioFiles.openForReading(path);
    if (!file) {
        // Without room for the service no file opens, however sound it is: the job could not run.
        if (platform.audioFiles.lackedMemory()) fail(Failure::failed, couldNotTranscribe);
        fail(Failure::badAudio, "That recording could not be read.");
    }
    const std::int64_t duration = durationMs(*file);
    if (file->length() <= 0) fail(Failure::badAudio, "That recording is empty.");

    // The clock starts once the file is open, so ms covers the analysis and the reading of
    // results, not the model check.
    const auto start = platform.system.now();
    std::string transcript;
    std::vector<std::string> words;
    const std::shared_ptr<platform::SpeechTranscriber> transcriber =
        platform.speech.makeTranscriber(fileTranscriberSettings(locale, wantsSegments));
    const std::unique_ptr<platform::SpeechAnalyzer> analyzer = platform.speech.makeAnalyzer({transcriber});
    if (!analyzer->analyzeSequence(*file)) fail(Failure::failed, couldNotTranscribe);
    if (!analyzer->finalizeAndFinishThroughEndOfInput()) fail(Failure::failed, couldNotTranscribe);

    // Read only now: the framework holds every result until analysis has finished.
    platform::SpeechResultSequence& results = transcriber->results();
    platform::SpeechResult result;
    for (;;) {
        const platform::ResultsStatus status = results.next(result);
        if (status == platform::ResultsStatus::finished) break;
        if (status == platform::ResultsStatus::failed) fail(Failure::failed, couldNotTranscribe);
        // The pieces are joined untrimmed, because the space between two words may sit at the edge
        // of a piece. Only the whole text is trimmed, at the end.
        transcript += result.text.characters();
        if (wantsSegments) {
            std::vector<std::string> timed = timedWords(result.text);
            words.insert(words.end(), timed.begin(), timed.end());
        }
    }

    JsonFields fields{{"text", trimmingWhitespaceAndNewlines(transcript)},
                      {"durationMs", duration},
                      {"ms", millisecondsBetween(start, platform.system.now())},
                      {"locale", locale.bcp47Identifier()}};
    // The array is JSON text already, hence RawJSON. When segments are wanted but no word is
    // timed, the field is still there, as an empty array.
    if (wantsSegments) fields.emplace_back("words", RawJSON{jsonArray(words)});
    emit(fields, 0);
}

std::vector<std::string> timedWords(const platform::AttributedText& text)
{
    std::vector<std::string> words;
    for (const platform::TextRun& run : text.runs) {
        if (!run.audioTimeRange) continue;
        const std::string word = trimmingWhitespaceAndNewlines(run.text);
        if (word.empty()) continue;
        words.push_back("{\"end\":" + jsonSeconds(run.audioTimeRange->endSeconds()) + ",\"text\":" + jsonString(word) +
                        "}");
    }
    return words;
}

std::int64_t durationMs(const platform::AudioFileReader& file)
{
    // The ostrel:: prefix is needed: without it the lookup stops at the one-argument function of
    // this namespace. For example, 100000 frames at 44100 Hz are 2267.57 ms, reported as 2268.
    return ostrel::durationMs(file.length(), file.fileFormat().sampleRate());
}
}  // namespace ostrel::Transcription
