#pragma once

// Fixtures for running the built program on real speech: scratch folders, WAV headers, the
// LibriVox clips with their reference transcripts, word error rates, the engine's own command
// line, and the program's JSON lines.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "support/ProgramRunner.hpp"

namespace ostrel::testing {

class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    std::string path(const std::string& name) const { return folder_ + "/" + name; }

private:
    std::string folder_;
};

struct WavHeader {
    std::uint32_t sampleRate = 0;
    std::uint16_t channels = 0;
    std::int64_t frames = 0;
};

// The format and length of a PCM WAV file, read from its "fmt " and "data" chunks.
std::optional<WavHeader> readWavHeader(const std::string& path);
// Milliseconds of audio, rounded to the nearest integer with halves away from zero.
std::int64_t roundedMilliseconds(std::int64_t frames, std::uint32_t sampleRate);
// A 16-bit PCM WAV of the given length holding digital silence.
void writeSilentWav(const std::string& path, std::uint32_t sampleRate, std::uint16_t channels, std::int64_t frames);
std::string readFile(const std::string& path);

// Runs a shell command with both outputs thrown away; true when it exits 0.
bool runQuietly(const std::string& command);
// Runs a shell command and returns what it wrote on standard output.
std::string outputOf(const std::string& command);
// A path or word as one shell word.
std::string shellQuoted(const std::string& text);

inline const std::string librivoxFolder = "/usr/share/pocketsphinx/test/data/librivox/";
// The LibriVox clips of the engine's test data by name (file name without extension), in listed order.
std::vector<std::string> librivoxClips();
std::string librivoxPath(const std::string& clip);
// The reference transcript of one clip, without sentence markers.
std::string librivoxReference(const std::string& clip);

// What the engine's own command line hears in a file, with the model the program uses.
std::string engineTranscript(const std::string& path);

// The words of a text in lower case, without punctuation.
std::vector<std::string> wordsOf(const std::string& text);
// The text without blanks at its ends.
std::string trimmed(const std::string& text);
struct WordErrors {
    std::size_t errors = 0;
    std::size_t referenceWords = 0;
    double percent() const { return referenceWords == 0 ? 0.0 : 100.0 * double(errors) / double(referenceWords); }
    WordErrors& operator+=(const WordErrors& other);
};
// Substitutions, insertions and deletions that turn the reference's words into the hypothesis's.
WordErrors wordErrors(const std::string& reference, const std::string& hypothesis);

// The program's lines parsed with their members in written order; a line that is not JSON is
// a discarded value.
nlohmann::ordered_json parsedLine(const std::string& line);
std::vector<std::string> keysOf(const nlohmann::ordered_json& object);

// Runs the program with a time limit generous enough for a loaded machine: a hang still fails.
JobOutcome runTranscriber(const std::vector<std::string>& arguments, JobOptions options = {});
// Runs each job on a thread of its own and returns the answers in the jobs' order: the
// program's runs are independent, and a suite that waits for them one by one takes minutes.
template <typename Answer>
std::vector<Answer> concurrently(const std::vector<std::function<Answer()>>& jobs)
{
    std::vector<std::future<Answer>> running;
    for (const std::function<Answer()>& job : jobs) running.push_back(std::async(std::launch::async, job));
    std::vector<Answer> answers;
    for (std::future<Answer>& answer : running) answers.push_back(answer.get());
    return answers;
}

}  // namespace ostrel::testing
