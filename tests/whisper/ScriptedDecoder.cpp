/*
 * Gives tests a decoder whose logits follow a script, together with a vocabulary written to disk
 * and read back through the real loader. The model notes each encoded window, and startDecoding
 * asks the script for the window encoded last, so encode has to come first. The state then favours
 * one attempt's tokens in turn, and truncating it to a non-zero length moves it on to the next
 * attempt.
 */
#include "whisper/ScriptedDecoder.hpp"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/ScratchFolder.hpp"

namespace ostrel::testing {
namespace {

void write(const std::string& path, const nlohmann::json& value)
{
    std::ofstream(path) << value.dump();
}

}  // namespace

platform::whisper::WhisperVocabulary SyntheticVocabulary::load()
{
    const ScratchFolder folder;
    // "Ġ" is how byte-level BPE writes a space.
    const char* const words[] = {"Ġhello", "Ġworld", ".", "Ġthe", "Ġa", "Ġ", "!", "hel", "lo", "Ġagain"};
    nlohmann::json vocabulary;
    for (int id = 0; id < 10; ++id) vocabulary[words[id]] = id;
    vocabulary["<|endoftext|>"] = end;
    nlohmann::json added;
    const char* const specials[] = {"<|startoftranscript|>", "<|en|>", "<|de|>", "<|transcribe|>", "<|translate|>",
                                    "<|startofprev|>", "<|startoflm|>", "<|nocaptions|>", "<|notimestamps|>"};
    // The ids come from position alone: index 3 gives 11 + 3 = 14, transcribe. Reordering the
    // names would break the constants in SyntheticVocabulary.
    for (int index = 0; index < 9; ++index) added[specials[index]] = start + index;
    // Both ends count, so there are 1501 names, from <|0.00|> at id 20 to <|30.00|> at 1520, the
    // last id below size.
    for (int step = 0; step <= 1500; ++step) {
        char name[16];
        std::snprintf(name, sizeof name, "<|%.2f|>", step * 0.02);
        added[name] = time0 + step;
    }
    const nlohmann::json generation = {
        {"eos_token_id", end},
        {"decoder_start_token_id", start},
        {"no_timestamps_token_id", noTimestamps},
        {"prev_sot_token_id", previous},
        {"lang_to_id", {{"<|en|>", english}, {"<|de|>", german}}},
        {"task_to_id", {{"transcribe", transcribe}, {"translate", transcribe + 1}}},
        {"suppress_tokens", {bang}},
        {"begin_suppress_tokens", {blank, end}},
        {"alignment_heads", {{0, 1}}},
        {"max_initial_timestamp_index", 50},
    };
    write(folder.path("vocab.json"), vocabulary);
    write(folder.path("added_tokens.json"), added);
    write(folder.path("generation_config.json"), generation);
    std::optional<platform::whisper::WhisperVocabulary> loaded = platform::whisper::WhisperVocabulary::load(folder.path().string());
    if (!loaded) throw std::runtime_error("the synthetic vocabulary did not load");
    return std::move(*loaded);
}

void ScriptedState::favour(int token, float confidence)
{
    logits_.assign(SyntheticVocabulary::size, 0.0f);
    logits_[std::size_t(token)] = confidence;
}

std::span<const float> ScriptedState::advance(std::span<const int> tokens, int count)
{
    fed_.insert(fed_.end(), tokens.begin(), tokens.begin() + count);
    // Unlike fed_, the log is never cut back, so it keeps the tokens of abandoned attempts too.
    fedLog_.insert(fedLog_.end(), tokens.begin(), tokens.begin() + count);
    // attempt_ is -1 until the first non-zero truncate, and the prompt is then answered from
    // attempt 0. The script needs at least one attempt, and no attempt may be empty.
    const std::vector<int>& attempt = script_.attempts[std::size_t(std::max(attempt_, 0))];
    if (fed_.back() == SyntheticVocabulary::start) {
        favour(attempt.front(), script_.confidence);
        // Has to follow favour, which resets every logit to 0.
        logits_[SyntheticVocabulary::noSpeech] = script_.noSpeech;
    } else {
        // With a prompt of 3 tokens, the prompt itself yields entry 0. After truncate(3) the first
        // sampled token makes the length 4, so step 1 yields entry 1.
        const std::size_t step = attempt_ < 0 ? 0 : fed_.size() - std::size_t(startLength_);
        favour(attempt[std::min(step, attempt.size() - 1)], script_.confidence);
    }
    return logits_;
}

void ScriptedState::truncate(int length)
{
    fed_.resize(std::size_t(length));
    // Emptying the state does not count as a new attempt.
    if (length == 0) return;
    startLength_ = length;
    attempt_ = std::min(attempt_ + 1, int(script_.attempts.size()) - 1);
}

void ScriptedModel::encode(std::span<const float> window)
{
    windowStarts.push_back(window.front());
    lastWindow.assign(window.begin(), window.end());
}

std::unique_ptr<platform::whisper::DecoderState> ScriptedModel::startDecoding(bool)
{
    // States keep a reference to their log, and a deque leaves references to its elements valid
    // when it grows at the end; a vector would not.
    fed.emplace_back();
    return std::make_unique<ScriptedState>(script_(int(windowStarts.size()) - 1), fed.back());
}

}  // namespace ostrel::testing
