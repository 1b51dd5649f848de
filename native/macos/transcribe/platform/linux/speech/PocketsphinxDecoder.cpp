#include "platform/linux/speech/PocketsphinxDecoder.hpp"

#include <ckd_alloc.h>
#include <err.h>
#include <fe.h>
#include <feat.h>
#include <pocketsphinx.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <type_traits>
#include <fstream>
#include <mutex>
#include <vector>

namespace ostrel::platform {
namespace {

static_assert(std::is_same_v<mfcc_t, float>, "the engine is built with floating-point features");

// The library logs to standard error unless its log is switched off, once for the whole process.
// "-logfn /dev/null" would do it too, but every decoder reopening the one shared log file races
// when decoders load in parallel.
void silenceLibraryLog()
{
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

std::unordered_set<std::string> readNoiseWords(const std::string& path)
{
    std::unordered_set<std::string> words;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        const auto begin = std::find_if_not(line.begin(), line.end(), [](unsigned char c) { return std::isspace(c); });
        const auto end = std::find_if(begin, line.end(), [](unsigned char c) { return std::isspace(c); });
        if (begin != end) words.emplace(begin, end);
    }
    return words;
}

// Silence and noise tokens look like "<sil>" or "[NOISE]" in every model, whether or not its noise
// dictionary lists them.
bool isBracketed(const std::string& word)
{
    if (word.size() < 2) return false;
    return (word.front() == '<' && word.back() == '>') || (word.front() == '[' && word.back() == ']');
}

// "read(2)" is the dictionary's second pronunciation of "read".
std::string withoutPronunciationMarker(const std::string& word)
{
    if (word.size() < 4 || word.back() != ')') return word;
    const std::size_t open = word.rfind('(');
    if (open == std::string::npos || open == 0 || open + 2 >= word.size()) return word;
    const bool digits = std::all_of(word.begin() + std::ptrdiff_t(open) + 1, word.end() - 1,
                                    [](unsigned char c) { return std::isdigit(c); });
    return digits ? word.substr(0, open) : word;
}

std::string joined(const std::vector<DecodedWord>& words)
{
    std::string text;
    for (const DecodedWord& word : words) {
        if (!text.empty()) text += ' ';
        text += word.text;
    }
    return text;
}

// At most 10000 active HMMs a frame (the engine's default is 30000) and no flat-lexicon second
// pass: measured with bench/speed-settings.sh, the cheapest setting that reads the LibriVox
// recordings no worse than the engine's defaults (about two thirds of the instructions).
cmd_ln_t* configFor(const PocketsphinxModelFiles& files, bool withLanguageModel)
{
    std::vector<const char*> arguments = {"ostrel-transcribe", "-hmm", files.acousticModel.c_str(), "-dict",
                                          files.dictionary.c_str(), "-maxhmmpf", "10000", "-fwdflat", "no"};
    if (withLanguageModel) arguments.insert(arguments.end(), {"-lm", files.languageModel.c_str()});
    return cmd_ln_parse_r(nullptr, ps_args(), int(arguments.size()), const_cast<char**>(arguments.data()), TRUE);
}

constexpr const char* wordSearch = "_default";

}  // namespace

std::shared_ptr<const SharedLanguageModel> PocketsphinxDecoder::readLanguageModel(const PocketsphinxModelFiles& files)
{
    silenceLibraryLog();
    cmd_ln_t* config = configFor(files, true);
    if (config == nullptr) return nullptr;
    std::shared_ptr<const SharedLanguageModel> model = SharedLanguageModel::read(files.languageModel, config);
    cmd_ln_free_r(config);
    return model;
}

std::shared_ptr<const SharedDictionary> PocketsphinxDecoder::readDictionary(const PocketsphinxModelFiles& files)
{
    silenceLibraryLog();
    cmd_ln_t* config = configFor(files, false);
    if (config == nullptr) return nullptr;
    // The noise words a decoder's load adds from the acoustic model's folder, under the name the
    // engine gives them then (a decoder lent a dictionary without them would not take it).
    if (!files.noiseDictionary.empty()) cmd_ln_set_str_extra_r(config, "_fdict", files.noiseDictionary.c_str());
    std::shared_ptr<const SharedDictionary> dictionary =
        SharedDictionary::read(config, (std::filesystem::path(files.acousticModel) / "mdef").string());
    cmd_ln_free_r(config);
    return dictionary;
}

std::unique_ptr<PocketsphinxDecoder> PocketsphinxDecoder::load(const PocketsphinxModelFiles& files,
                                                               std::shared_ptr<const SharedLanguageModel> languageModel,
                                                               std::shared_ptr<const SharedDictionary> dictionary)
{
    silenceLibraryLog();
    PocketsphinxModelFiles loadedFrom = files;
    if (dictionary != nullptr) loadedFrom.dictionary = dictionary->emptyDictionaryPath();
    // With a dictionary to lend, the search is built once the decoder reads it.
    cmd_ln_t* config = configFor(loadedFrom, languageModel == nullptr && dictionary == nullptr);
    if (config == nullptr) return nullptr;
    ps_decoder_t* decoder = ps_init(config);
    cmd_ln_free_r(config);
    if (decoder == nullptr) return nullptr;
    std::unique_ptr<PocketsphinxDecoder> loaded(new PocketsphinxDecoder(decoder, readNoiseWords(files.noiseDictionary)));
    if (dictionary != nullptr) {
        loaded->dictionary_ = dictionary->lendTo(decoder);
        if (!loaded->dictionary_) return load(files, std::move(languageModel));
        loaded->sharedDictionary_ = std::move(dictionary);
    }
    // The search the engine builds from "-lm", under the engine's own name for it.
    if (languageModel != nullptr) {
        loaded->languageModel_ = languageModel->copy();
        loaded->sharedLanguageModel_ = std::move(languageModel);
        if (loaded->languageModel_.model() == nullptr ||
            ps_set_lm(decoder, wordSearch, loaded->languageModel_.model()) < 0 || ps_set_search(decoder, wordSearch) < 0) {
            return nullptr;
        }
        // Where it cannot be lent, the search keeps the map it built.
        loaded->wordMap_ =
            loaded->sharedLanguageModel_->lendWordMapTo(ps_get_lm(decoder, wordSearch), loaded->languageModel_);
    } else if (loaded->sharedDictionary_ != nullptr) {
        if (ps_set_lm_file(decoder, wordSearch, files.languageModel.c_str()) < 0 || ps_set_search(decoder, wordSearch) < 0) {
            return nullptr;
        }
    }
    loaded->freshNormalisation_ = loaded->normalisation();
    return loaded;
}

PocketsphinxDecoder::~PocketsphinxDecoder()
{
    if (frontEnd_ != nullptr) fe_free(frontEnd_);
    wordMap_.giveBack();
    ps_free(decoder_);
}

PocketsphinxDecoder::Normalisation PocketsphinxDecoder::normalisation() const
{
    const feat_t* features = ps_get_feat(decoder_);
    if (features == nullptr || features->cmn_struct == nullptr) return {};
    const cmn_t& cmn = *features->cmn_struct;
    const auto width = std::size_t(std::max(cmn.veclen, 0));
    return {{cmn.cmn_mean, cmn.cmn_mean + width}, {cmn.sum, cmn.sum + width}, cmn.nframe};
}

void PocketsphinxDecoder::restore(const Normalisation& state)
{
    feat_t* features = ps_get_feat(decoder_);
    if (features == nullptr || features->cmn_struct == nullptr) return;
    cmn_t& cmn = *features->cmn_struct;
    if (state.mean.size() != std::size_t(std::max(cmn.veclen, 0))) return;
    std::copy(state.mean.begin(), state.mean.end(), cmn.cmn_mean);
    std::copy(state.sum.begin(), state.sum.end(), cmn.sum);
    cmn.nframe = state.frames;
}

bool PocketsphinxDecoder::normaliseLike(const std::int16_t* samples, std::size_t count)
{
    feat_t* features = ps_get_feat(decoder_);
    if (features == nullptr || features->cmn_struct == nullptr || count == 0) return true;
    // A front end of our own with the decoder's settings, so the decoder's own stays untouched; it
    // drops silence as the decoder's does, so the mean is over the frames the decoder would see.
    // Its noise floor starts afresh: one learnt from an earlier, quieter recording lets noise
    // through as speech.
    if (frontEnd_ == nullptr) frontEnd_ = fe_init_auto_r(ps_get_config(decoder_));
    if (frontEnd_ == nullptr) return false;
    fe_start_stream(frontEnd_);
    if (fe_start_utt(frontEnd_) < 0) return false;
    mfcc_t** cepstra = nullptr;
    int32 frames = 0;
    const bool processed = fe_process_utt(frontEnd_, samples, count, &cepstra, &frames) >= 0;
    std::vector<mfcc_t> last(std::size_t(std::max(fe_get_output_size(frontEnd_), 1)));
    int32 tail = 0;
    fe_end_utt(frontEnd_, last.data(), &tail);
    if (processed && frames > 0 && cepstra != nullptr) {
        const auto width = std::size_t(features->cmn_struct->veclen);
        std::vector<mfcc_t> mean(width, 0);
        for (int32 frame = 0; frame < frames; ++frame) {
            for (std::size_t index = 0; index < width; ++index) mean[index] += cepstra[frame][index];
        }
        for (mfcc_t& value : mean) value /= mfcc_t(frames);
        cmn_live_set(features->cmn_struct, mean.data());
    }
    if (cepstra != nullptr) ckd_free_2d(cepstra);
    return processed;
}

bool PocketsphinxDecoder::beginStream(std::size_t blockSamples)
{
    blockSamples_ = std::max<std::size_t>(1, blockSamples);
    if (inUtterance_) ps_end_utt(decoder_);
    inUtterance_ = false;
    speechSeen_ = false;
    lastPartial_.clear();
    pending_.clear();
    restore(freshNormalisation_);
    if (ps_start_stream(decoder_) < 0 || ps_start_utt(decoder_) < 0) return false;
    inUtterance_ = true;
    return true;
}

bool PocketsphinxDecoder::process(const std::int16_t* samples, std::size_t count, bool partials,
                                  const HypothesisHandler& handler)
{
    if (!inUtterance_) return false;
    // Blocks start at the same places in the stream whatever the sizes of the calls, so the
    // voice-activity checks between blocks, and with them the words, do not follow the caller.
    if (!pending_.empty()) {
        const std::size_t held = pending_.size();
        const std::size_t taken = std::min(count, blockSamples_ - held);
        // Grown and then filled: GCC 14 takes an insert at the end for a write before the start.
        pending_.resize(held + taken);
        std::copy_n(samples, taken, pending_.begin() + static_cast<std::ptrdiff_t>(held));
        samples += taken;
        count -= taken;
        if (pending_.size() < blockSamples_) return true;
        if (!decodeBlock(pending_.data(), pending_.size(), partials, handler)) return false;
        pending_.clear();
    }
    for (; count >= blockSamples_; samples += blockSamples_, count -= blockSamples_) {
        if (!decodeBlock(samples, blockSamples_, partials, handler)) return false;
    }
    pending_.assign(samples, samples + count);
    return true;
}

bool PocketsphinxDecoder::decodeBlock(const std::int16_t* samples, std::size_t count, bool partials,
                                      const HypothesisHandler& handler)
{
    if (ps_process_raw(decoder_, samples, count, FALSE, FALSE) < 0) return false;
    if (ps_get_in_speech(decoder_)) {
        speechSeen_ = true;
        if (!partials) return true;
        const std::vector<DecodedWord> words = hypothesis();
        std::string text = joined(words);
        if (text.empty() || text == lastPartial_) return true;
        lastPartial_ = std::move(text);
        handler(words, false);
    } else if (speechSeen_) {
        if (!closeUtterance(handler) || ps_start_utt(decoder_) < 0) return false;
        inUtterance_ = true;
    }
    return true;
}

bool PocketsphinxDecoder::endStream(const HypothesisHandler& handler)
{
    if (!inUtterance_) return false;
    if (!pending_.empty()) {
        const bool decoded = decodeBlock(pending_.data(), pending_.size(), false, handler);
        pending_.clear();
        if (!decoded) return false;
    }
    return closeUtterance(handler);
}

bool PocketsphinxDecoder::closeUtterance(const HypothesisHandler& handler)
{
    inUtterance_ = false;
    speechSeen_ = false;
    lastPartial_.clear();
    if (ps_end_utt(decoder_) < 0) return false;
    const std::vector<DecodedWord> words = hypothesis();
    if (!words.empty()) handler(words, true);
    return true;
}

std::vector<DecodedWord> PocketsphinxDecoder::hypothesis() const
{
    std::vector<DecodedWord> words;
    for (ps_seg_t* segment = ps_seg_iter(decoder_); segment != nullptr; segment = ps_seg_next(segment)) {
        const std::string word = ps_seg_word(segment);
        if (noiseWords_.count(word) > 0 || isBracketed(word)) continue;
        int startFrame = 0;
        int endFrame = 0;
        ps_seg_frames(segment, &startFrame, &endFrame);
        words.push_back({withoutPronunciationMarker(word), startFrame, std::int64_t(endFrame) + 1});
    }
    return words;
}

}  // namespace ostrel::platform
