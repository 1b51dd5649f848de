#include "SpeechFixtures.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/ffmpeg/FfmpegAudioFiles.hpp"

namespace ostrel::test {

ScratchFolder::ScratchFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-speech-XXXXXX").string();
    folder_ = mkdtemp(pattern.data());
}

ScratchFolder::~ScratchFolder()
{
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
}

StandardErrorCapture::StandardErrorCapture()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-stderr-XXXXXX").string();
    const int file = mkstemp(pattern.data());
    file_ = pattern;
    saved_ = dup(2);
    dup2(file, 2);
    close(file);
}

StandardErrorCapture::~StandardErrorCapture()
{
    finish();
}

std::string StandardErrorCapture::finish()
{
    if (saved_ < 0) return {};
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    std::ifstream file(file_);
    std::stringstream text;
    text << file.rdbuf();
    std::filesystem::remove(file_);
    return text.str();
}

bool runQuietly(const std::string& command)
{
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

std::vector<std::string> librivoxClips()
{
    std::vector<std::string> clips;
    std::ifstream list(librivoxFolder + "fileids");
    std::string clip;
    while (list >> clip) clips.push_back(clip);
    return clips;
}

std::string librivoxReference(const std::string& clip)
{
    std::ifstream list(librivoxFolder + "transcription");
    std::string line;
    while (std::getline(list, line)) {
        if (line.find("(" + clip + ")") == std::string::npos) continue;
        std::string text;
        for (const std::string& word : wordsOf(line)) {
            if (word.front() == '<' || word.front() == '(') continue;
            text += (text.empty() ? "" : " ") + word;
        }
        return text;
    }
    return {};
}

std::string Transcript::text() const
{
    std::string text;
    for (const platform::SpeechResult& result : results) text += result.text.characters();
    return text;
}

Transcript readResults(platform::SpeechTranscriber& transcriber, Transcript transcript)
{
    platform::SpeechResult result;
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

std::vector<std::string> wordsOf(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream stream(text);
    std::string word;
    while (stream >> word) {
        std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        words.push_back(word);
    }
    return words;
}

std::size_t wordErrors(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis)
{
    std::vector<std::size_t> row(hypothesis.size() + 1);
    for (std::size_t column = 0; column <= hypothesis.size(); ++column) row[column] = column;
    for (std::size_t line = 1; line <= reference.size(); ++line) {
        std::size_t diagonal = row[0];
        row[0] = line;
        for (std::size_t column = 1; column <= hypothesis.size(); ++column) {
            const std::size_t above = row[column];
            const std::size_t substitution = diagonal + (reference[line - 1] == hypothesis[column - 1] ? 0 : 1);
            row[column] = std::min({substitution, above + 1, row[column - 1] + 1});
            diagonal = above;
        }
    }
    return row[hypothesis.size()];
}

}  // namespace ostrel::test
