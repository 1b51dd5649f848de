#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <iostream>

#include "SpeechFixtures.hpp"
#include "support/Files.hpp"
#include "support/Librivox.hpp"
#include "support/ScratchFolder.hpp"
#include "support/Shell.hpp"
#include "support/Text.hpp"
#include "support/WordErrors.hpp"

namespace ostrel::testing {
namespace {

using Json = nlohmann::ordered_json;

// These lists are compared whole, so a missing, extra or reordered key fails. That relies on the
// ordered JSON type, which keeps members as written.
const std::vector<std::string> readyKeys{"kind", "locale", "sampleRate", "encoding", "channels", "ms"};
const std::vector<std::string> resultKeys{"kind", "text", "start", "end", "ms"};
const std::vector<std::string> doneKeys{"kind", "text", "audioMs", "ms", "locale"};

constexpr std::uint32_t streamRate = 16000;

// Two LibriVox sentences a second of silence apart, as the live input's raw PCM, so that the
// recogniser closes more than one utterance.
std::string twoSentencesPcm(const ScratchFolder& folder)
{
    const std::string pause = folder.path("pause.wav");
    const std::string pcm = folder.path("two-sentences.raw");
    writeSilentWav(pause, streamRate, 1, streamRate);
    // Given several inputs, sox joins them end to end, and it wants them to agree in rate and
    // channel count, so the pause is written as mono at the stream's rate.
    const bool made = runQuietly("sox " + shellQuoted(librivoxPath("sense_and_sensibility_01_austen_64kb-0880")) + " " +
                                 shellQuoted(pause) + " " +
                                 shellQuoted(librivoxPath("sense_and_sensibility_01_austen_64kb-0930")) +
                                 " -t raw -e signed-integer -b 16 -c 1 -r 16000 " + shellQuoted(pcm));
    EXPECT_TRUE(made);
    // A failed expectation does not end the test, so a failed sox run also returns an empty
    // string, which the callers assert against before they stream anything.
    return made ? readFile(pcm) : std::string();
}

// The sentences must stand in the same order as in the audio, since the error count compares word
// sequences.
std::string twoSentencesReference()
{
    return librivoxReference("sense_and_sensibility_01_austen_64kb-0880") + " " +
           librivoxReference("sense_and_sensibility_01_austen_64kb-0930");
}

// Writes the input in chunks of one size as a caller would, then closes it.
JobOutcome streamInChunks(const std::string& pcm, std::size_t chunk)
{
    JobOptions options;
    // The input has to stay open for the callback, which does the writing and then closes it.
    options.closeInput = false;
    options.parent = [&pcm, chunk](RunningJob& job) {
        // The last chunk may be short because substr stops at the end: 7000 bytes in chunks of
        // 3001 go out as 3001, 3001 and 998. A chunk size of zero would never advance. A failed
        // write ends the loop, and the input is still closed afterwards.
        for (std::size_t offset = 0; offset < pcm.size(); offset += chunk)
            if (!job.writeInput(std::string_view(pcm).substr(offset, chunk))) break;
        job.closeInput();
    };
    return runTranscriber({"transcribe", "--stream"}, options);
}

std::vector<Json> parsedLines(const JobOutcome& outcome)
{
    std::vector<Json> lines;
    for (const std::string& line : outcome.lines()) lines.push_back(parsedLine(line));
    return lines;
}

void expectReady(const Json& line)
{
    EXPECT_EQ(keysOf(line), readyKeys) << line.dump();
    EXPECT_EQ(line.value("kind", ""), "ready");
    EXPECT_EQ(line.value("locale", ""), "en-US");
    EXPECT_EQ(line.value("sampleRate", 0), 16000);
    EXPECT_EQ(line.value("encoding", ""), "s16le");
    EXPECT_EQ(line.value("channels", 0), 1);
    // The time taken differs from run to run, so its type is checked and not its value.
    EXPECT_TRUE(line.contains("ms") && line["ms"].is_number_unsigned()) << line.dump();
}

void expectDone(const Json& line, std::int64_t audioMs)
{
    EXPECT_EQ(keysOf(line), doneKeys) << line.dump();
    EXPECT_EQ(line.value("kind", ""), "done");
    // The default of -1 matches no real length, so a missing member cannot pass for zero
    // milliseconds.
    EXPECT_EQ(line.value("audioMs", -1), audioMs);
    EXPECT_EQ(line.value("locale", ""), "en-US");
    EXPECT_TRUE(line.contains("ms") && line["ms"].is_number_unsigned()) << line.dump();
}

TEST(StreamSpeech, ChunkedInputGivesReadyThenResultsThenTheWholeText)
{
    ScratchFolder folder;
    std::string pcm = twoSentencesPcm(folder);
    ASSERT_FALSE(pcm.empty());
    // Eight more frames make the length end on half a millisecond, and a last odd byte is no frame.
    pcm.append(16, '\0');
    pcm.push_back('\x7f');
    const std::int64_t frames = std::int64_t(pcm.size() / 2);
    // An odd chunk size splits a frame at every other chunk boundary.
    const JobOutcome outcome = streamInChunks(pcm, 3001);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.standardOutput;
    EXPECT_EQ(outcome.standardError, "");
    const std::vector<Json> lines = parsedLines(outcome);
    ASSERT_GE(lines.size(), 2u) << outcome.standardOutput;
    expectReady(lines.front());
    expectDone(lines.back(), roundedMilliseconds(frames, streamRate));

    std::vector<std::string> finals;
    std::size_t partialsBeforeFirstFinal = 0;
    for (std::size_t index = 1; index + 1 < lines.size(); ++index) {
        const Json& line = lines[index];
        EXPECT_EQ(keysOf(line), resultKeys) << line.dump();
        if (keysOf(line) != resultKeys) continue;
        const std::string kind = line["kind"];
        const std::string text = line["text"];
        EXPECT_TRUE(kind == "partial" || kind == "final") << line.dump();
        EXPECT_FALSE(text.empty()) << line.dump();
        EXPECT_EQ(text, trimmed(text)) << line.dump();
        EXPECT_LE(line["start"].get<double>(), line["end"].get<double>()) << line.dump();
        EXPECT_LE(line["end"].get<double>(), double(frames) / streamRate + 0.005) << line.dump();
        if (kind == "final") finals.push_back(text);
        if (kind == "partial" && finals.empty()) ++partialsBeforeFirstFinal;
    }
    EXPECT_GT(partialsBeforeFirstFinal, 0u);
    EXPECT_GE(finals.size(), 2u) << "the pause between the sentences closes an utterance";

    // The whole text is the finals' own texts run together: the same words, in order, none glued.
    const std::string done = lines.back().value("text", "");
    EXPECT_EQ(done, trimmed(done));
    std::vector<std::string> finalWords;
    for (const std::string& text : finals)
        for (const std::string& word : wordsOf(text)) finalWords.push_back(word);
    EXPECT_EQ(wordsOf(done), finalWords) << done;

    // A frame carried wrongly over a chunk boundary shifts every later sample into noise, which
    // leaves next to nothing recognisable.
    const WordErrors errors = wordErrors(wordsOf(twoSentencesReference()), wordsOf(done));
    RecordProperty("wordErrorRate", std::to_string(errors.percent()));
    std::cout << "live word error rate: " << errors.percent() << "% (" << errors.errors << "/" << errors.referenceWords
              << ")\n";
    // The tiny model's finals miss 1 of these 16 words (5 while a sentence said again after the
    // audio sent them to sampling).
    EXPECT_LT(errors.percent(), 20.0) << done;
}

// The same audio must give the same words however the caller happens to chunk its writes:
// pipe timing alone decides how much one read returns.
TEST(StreamSpeech, ChunkSizeDoesNotChangeTheWords)
{
    ScratchFolder folder;
    const std::string pcm = twoSentencesPcm(folder);
    ASSERT_FALSE(pcm.empty());
    // The even sizes keep frames whole at each boundary, while 3001 and 777 split them.
    const std::vector<std::size_t> chunkSizes{65536, 4096, 3001, 777};
    std::vector<std::function<JobOutcome()>> runs;
    // The chunk size is captured by value because the loop variable is gone when the job runs. The
    // audio can be captured by reference, as it outlives the call that waits for the jobs.
    for (std::size_t chunk : chunkSizes) runs.push_back([&pcm, chunk] { return streamInChunks(pcm, chunk); });
    const std::vector<JobOutcome> outcomes = concurrently(runs);
    std::vector<std::string> texts;
    for (std::size_t index = 0; index < outcomes.size(); ++index) {
        SCOPED_TRACE("chunks of " + std::to_string(chunkSizes[index]) + " bytes");
        EXPECT_EQ(outcomes[index].exitStatus, 0);
        EXPECT_EQ(outcomes[index].standardError, "");
        const std::vector<Json> lines = parsedLines(outcomes[index]);
        ASSERT_FALSE(lines.empty());
        expectDone(lines.back(), roundedMilliseconds(std::int64_t(pcm.size() / 2), streamRate));
        texts.push_back(lines.back().value("text", ""));
        // The first pass compares a text with itself; the later ones compare with the run in
        // chunks of 65536 bytes.
        EXPECT_EQ(texts.back(), texts.front());
    }
}

std::vector<std::string> finalTexts(const JobOutcome& outcome)
{
    std::vector<std::string> finals;
    for (const Json& line : parsedLines(outcome)) {
        if (line.value("kind", "") == "final") finals.push_back(line.value("text", ""));
    }
    return finals;
}

// A machine too slow for its input: one CPU, and the audio written as fast as the pipe takes it.
// The caller's writes wait while the recogniser works, partials thin out, and every final still
// comes, the same as on a machine with room to spare.
TEST(StreamSpeech, OneCpuFedAsFastAsItCanStillGivesEveryFinalAndDone)
{
    ScratchFolder folder;
    const std::string pcm = twoSentencesPcm(folder);
    ASSERT_FALSE(pcm.empty());
    const auto run = [&pcm](bool oneCpu) {
        JobOptions options;
        options.closeInput = false;
        if (oneCpu) {
            options.beforeJob = [] {
                cpu_set_t allowed;
                sched_getaffinity(0, sizeof allowed, &allowed);
                cpu_set_t one;
                CPU_ZERO(&one);
                for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                    if (CPU_ISSET(cpu, &allowed)) {
                        CPU_SET(cpu, &one);
                        break;
                    }
                }
                sched_setaffinity(0, sizeof one, &one);
            };
        }
        options.parent = [&pcm](RunningJob& job) {
            job.writeInput(pcm);
            job.closeInput();
        };
        return runTranscriber({"transcribe", "--stream"}, options);
    };
    const std::vector<JobOutcome> outcomes = concurrently<JobOutcome>({[&] { return run(false); }, [&] { return run(true); }});
    for (const JobOutcome& outcome : outcomes) {
        EXPECT_EQ(outcome.exitStatus, 0);
        EXPECT_EQ(outcome.standardError, "");
        const std::vector<Json> lines = parsedLines(outcome);
        ASSERT_FALSE(lines.empty());
        expectDone(lines.back(), roundedMilliseconds(std::int64_t(pcm.size() / 2), streamRate));
    }
    EXPECT_GE(finalTexts(outcomes[1]).size(), 2u);
    EXPECT_EQ(finalTexts(outcomes[1]), finalTexts(outcomes[0]));
}

// AddressSanitizer holds freed memory back and pads every allocation: resident memory there says
// nothing about the program's own.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitizerInflatesMemory = true;
#else
constexpr bool sanitizerInflatesMemory = false;
#endif

long residentKilobytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

// An hour of input, a sentence every two minutes, written as fast as the recogniser takes it: resident
// memory at the end is what it was a few minutes in, and every sentence is heard.
TEST(StreamSpeech, AnHourOfInputKeepsMemoryFlat)
{
    if (sanitizerInflatesMemory) GTEST_SKIP() << "AddressSanitizer's quarantine and redzones inflate memory";
    ScratchFolder folder;
    const std::string sentence = folder.path("sentence.raw");
    ASSERT_TRUE(runQuietly("sox " + shellQuoted(librivoxPath("sense_and_sensibility_01_austen_64kb-0880")) +
                           " -t raw -e signed-integer -b 16 -c 1 -r 16000 " + shellQuoted(sentence)));
    std::string twoMinutes = readFile(sentence);
    ASSERT_LT(twoMinutes.size(), std::size_t(120 * streamRate * 2));
    twoMinutes.resize(120 * streamRate * 2, '\0');
    long early = -1;
    long late = -1;
    JobOptions options;
    options.closeInput = false;
    options.parent = [&](RunningJob& job) {
        for (int round = 0; round < 30; ++round) {
            if (!job.writeInput(twoMinutes)) break;
            if (round == 2) early = residentKilobytes(job.pid());
        }
        late = residentKilobytes(job.pid());
        job.closeInput();
    };
    const JobOutcome outcome = runTranscriber({"transcribe", "--stream"}, options);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.standardError, "");
    const std::vector<Json> lines = parsedLines(outcome);
    ASSERT_FALSE(lines.empty());
    expectDone(lines.back(), 60 * 60 * 1000);
    EXPECT_GE(finalTexts(outcome).size(), 30u);
    ASSERT_GT(early, 0);
    std::cout << "resident memory six minutes in: " << early << " KiB, after an hour: " << late << " KiB\n";
    EXPECT_LT(late - early, 16 * 1024) << early << " KiB six minutes in, " << late << " KiB after an hour";
}

// The expected milliseconds are written out by hand, not computed with roundedMilliseconds. Two
// bytes make a frame and 16 frames a millisecond, so 32016 bytes are 16008 frames or 1000.5 ms,
// which rounds to 1001.
struct LengthCase {
    std::string name;
    std::size_t bytes;
    std::int64_t audioMs;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LengthCase.
void PrintTo(const LengthCase& length, std::ostream* stream)
{
    *stream << length.bytes << " bytes";
}

class StreamLength : public ::testing::TestWithParam<LengthCase> {};

// Silence through standard input, closed as soon as it is written: only ready and done.
TEST_P(StreamLength, CountsWholeFramesOfInput)
{
    JobOptions options;
    options.standardInput = std::string(GetParam().bytes, '\0');
    const JobOutcome outcome = runTranscriber({"transcribe", "--stream"}, options);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.standardOutput;
    EXPECT_EQ(outcome.standardError, "");
    const std::vector<Json> lines = parsedLines(outcome);
    // Has to be an assertion that stops the test, since both lines are indexed below.
    ASSERT_EQ(lines.size(), 2u) << outcome.standardOutput;
    expectReady(lines[0]);
    expectDone(lines[1], GetParam().audioMs);
    // The "?" default tells a missing text from an empty one.
    EXPECT_EQ(lines[1].value("text", "?"), "");
}

// The lambda turns each case's name into the test's suffix, so names must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Silence, StreamLength,
                         ::testing::Values(LengthCase{"ClosedAtOnce", 0, 0},
                                           LengthCase{"OneFrameAndAByte", 3, 0},       // 0.0625 ms
                                           LengthCase{"OneSecond", 32000, 1000},
                                           LengthCase{"HalfAMillisecondMore", 32016, 1001},
                                           LengthCase{"OddLastByteUnused", 32017, 1001}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ostrel::testing
