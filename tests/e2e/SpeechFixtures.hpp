#pragma once

// Fixtures for running the built program on real speech: WAV headers, the engine's own command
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

// What the engine's own command line hears in a file, with the model the program uses.
std::string engineTranscript(const std::string& path);

// The program's lines parsed with their members in written order; a line that is not JSON is
// a discarded value.
nlohmann::ordered_json parsedLine(const std::string& line);
std::vector<std::string> keysOf(const nlohmann::ordered_json& object);

// Runs the program, waiting as long as a generous time limit lasts: a hang still fails.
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
