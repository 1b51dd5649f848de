/*
 * Damages scratch copies of the installed speech model and holds two judgements against each
 * other: what the static check says of the files, and whether a recognition can still transcribe
 * with them. A table row names a file and an edit, apply() makes that edit in a fresh ModelCopy,
 * and the copy's root then goes to the check and to a real transcription. Edits come in three
 * groups: those the check must refuse, those it may pass because the engine still works, and text
 * forms for which it must ask for a trial load. A part must be made the copy's own before anything
 * writes to it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "SpeechFixtures.hpp"
#include "platform/linux/speech/PocketsphinxModel.hpp"
#include "platform/linux/speech/modelcheck/PocketsphinxModelCheck.hpp"
#include "platform/linux/speech/PocketsphinxSpeechRecognition.hpp"
#include "support/Librivox.hpp"
#include "support/ScratchFolder.hpp"
#include "support/Shell.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
using platform::PocketsphinxSpeechRecognition;

// A copy of the installed model whose files link to the originals until one is damaged.
class ModelCopy {
public:
    // Rebuilds the directory tree for real and fills it with links, so a copy costs little however
    // large the model is. root_ is taken from folder_, which therefore has to be constructed
    // first.
    ModelCopy() : root_(folder_.path("model"))
    {
        const fs::path original = PocketsphinxSpeechRecognition::defaultModelRoot;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(original)) {
            // The path below the model root is kept: en-us/mdef under the original becomes
            // en-us/mdef under root_.
            const fs::path copy = fs::path(root_) / fs::relative(entry.path(), original);
            if (entry.is_directory()) {
                fs::create_directories(copy);
            } else {
                // The iteration does not yield the root itself, so for a file at the top level
                // this is what makes sure root_ exists before the link is placed in it.
                fs::create_directories(copy.parent_path());
                // The link stores the path just as the iteration gives it, so it resolves from the
                // scratch folder only if the model root is an absolute path.
                fs::create_symlink(entry.path(), copy);
            }
        }
    }

    const std::string& root() const { return root_; }
    // Dereferences the result without testing it, so the files must still be found under their
    // names. The edits here change contents and never take a part away.
    platform::PocketsphinxModelFiles files() const { return *platform::modelFilesIn(root_); }

    // The part as a file of its own, to be changed.
    std::string own(const std::string& part)
    {
        const fs::path path = fs::path(root_) / part;
        // Works once for each part of a copy: after that the part is a regular file, and
        // read_symlink throws on one.
        const fs::path original = fs::read_symlink(path);
        // Removes the link and not its target. With the link still there, copy_file would find its
        // destination existing and fail, and a write through it would land in the installed model.
        fs::remove(path);
        fs::copy_file(original, path);
        return path.string();
    }

private:
    // Must stay declared before root_: members are initialised in this order, and root_ asks the
    // folder for its path.
    ScratchFolder folder_;
    std::string root_;
};

// Offsets below 0 count from the end of the file.
struct Damage {
    const char* name;
    const char* part;
    // Decides how the other fields are read. For cut, offset is the new length of the file; for
    // scramble and setNumber it is where writing starts; replaceText ignores it. The tables fill
    // these fields by position, so their order matters.
    enum Kind { cut, scramble, setNumber, replaceText } kind;
    std::int64_t offset = 0;
    std::uint32_t value = 0;  // scramble: how many bytes; setNumber: the little-endian number
    // Becomes the whole content of the file for replaceText, up to the first null character, and
    // is not used by the other kinds.
    const char* text = "";
    // First turn the file into one without a checksum, as older models are, so that the damage
    // must be found by its structure.
    bool withoutChecksum = false;
};

// Makes the file one without a checksum by two edits: the header line that announces it is
// altered, and the four bytes at the end are taken off. A file of 1000 bytes becomes one of 996.
void dropChecksum(const std::string& path)
{
    std::string bytes;
    {
        // The inner scope closes the reader before the same path is opened again for truncation.
        std::ifstream file(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(file), {});
    }
    const std::size_t at = bytes.find("chksum0 yes\n");
    // A failed assertion leaves only this function. The test is marked as failed, but apply()
    // carries on with the file as it was.
    ASSERT_NE(at, std::string::npos);
    // One character is replaced and none removed, so everything after the header line keeps its
    // position and the offsets in the table hold with or without a checksum.
    bytes[at] = '#';
    bytes.resize(bytes.size() - 4);
    // The temporary stream is flushed and closed at the end of this statement, so the caller
    // measures the finished file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Carries out one table row on a copy. The order counts: first the part gets a file of its own,
// then the checksum goes if asked, and only then is the size taken from which negative offsets are
// resolved.
void apply(const Damage& damage, ModelCopy& model)
{
    const std::string path = model.own(damage.part);
    if (damage.withoutChecksum) dropChecksum(path);
    const std::int64_t size = std::int64_t(fs::file_size(path));
    // With a file of 1000 bytes, -1 gives 999: a cut there loses the last byte, and a scramble of
    // 64 at -1000 would start at byte 0.
    const std::int64_t offset = damage.offset < 0 ? size + damage.offset : damage.offset;
    // Opening for both reading and writing keeps the content. Opened for writing alone, the file
    // would be emptied and the damage would no longer be local.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(offset);
    switch (damage.kind) {
    case Damage::cut:
        file.close();
        // Sets the length to exactly offset bytes. An offset past the end would lengthen the file
        // with zeros instead, so a cut has to name a position inside it.
        fs::resize_file(path, std::uintmax_t(offset));
        break;
    case Damage::scramble: {
        // The same bytes on every run: a case that passes once passes always.
        std::mt19937 random{std::uint32_t(offset)};
        // Each draw gives one byte, its lowest eight bits, so value is the count of bytes
        // overwritten. The length of the file does not change as long as the run ends inside it.
        for (std::uint32_t index = 0; index < damage.value; ++index) file.put(char(random()));
        break;
    }
    case Damage::setNumber:
        // Lowest byte first, whatever the byte order of the machine: 0x12345678 is written as 78
        // 56 34 12.
        for (int shift = 0; shift < 32; shift += 8) file.put(char(damage.value >> shift));
        break;
    case Damage::replaceText:
        file.close();
        // Opened anew with truncation, so nothing of the former content is left behind the shorter
        // text.
        std::ofstream(path, std::ios::trunc) << damage.text;
        break;
    }
}

// Damage of every structure the engine reads as sizes or ids: each of these made it crash, abort
// or exit while loading, or read past its buffers.
const Damage structuralDamage[] = {
    {"mdef cut in its magic", "en-us/mdef", Damage::cut, 3},
    {"mdef cut in its counts", "en-us/mdef", Damage::cut, 1070},
    {"mdef cut in its phone names", "en-us/mdef", Damage::cut, 1110},
    {"mdef cut in its context tree", "en-us/mdef", Damage::cut, 600000},
    {"mdef cut in half", "en-us/mdef", Damage::cut, 1479588},
    {"mdef short of its last byte", "en-us/mdef", Damage::cut, -1},
    {"mdef magic overwritten", "en-us/mdef", Damage::setNumber, 0, 0x12345678},
    {"mdef header length huge", "en-us/mdef", Damage::setNumber, 8, 0x7fffffff},
    {"mdef senone count beyond ids", "en-us/mdef", Damage::setNumber, 1080, 70000},
    {"mdef context tree larger than the file", "en-us/mdef", Damage::setNumber, 1096, 0x10000000},
    {"mdef phone names scrambled", "en-us/mdef", Damage::scramble, 1104, 64},
    {"mdef context tree scrambled", "en-us/mdef", Damage::scramble, 600000, 64},
    {"mdef phones scrambled", "en-us/mdef", Damage::scramble, 2000000, 64},
    {"mdef senone sequences scrambled", "en-us/mdef", Damage::scramble, -1000, 64},
    {"means cut in its header", "en-us/means", Damage::cut, 10},
    {"means cut in its dimensions", "en-us/means", Damage::cut, 60},
    {"means cut in half", "en-us/means", Damage::cut, 400000},
    {"means short of its checksum", "en-us/means", Damage::cut, -2},
    {"means overwritten", "en-us/means", Damage::scramble, 400000, 64},
    {"means byte-order mark overwritten", "en-us/means", Damage::setNumber, 40, 0x01020304},
    {"means density count wrong", "en-us/means", Damage::setNumber, 52, 64},
    {"means stream count huge", "en-us/means", Damage::setNumber, 48, 0x40000000},
    {"means without checksum, density count wrong", "en-us/means", Damage::setNumber, 52, 64, "", true},
    {"means without checksum, cut in half", "en-us/means", Damage::cut, 400000, 0, "", true},
    {"means without checksum, value count wrong", "en-us/means", Damage::setNumber, 68, 209663, "", true},
    {"variances overwritten", "en-us/variances", Damage::scramble, 1000, 16},
    {"variances with a different shape", "en-us/variances", Damage::setNumber, 44, 41},
    {"variances without checksum, with a different shape", "en-us/variances", Damage::setNumber, 44, 41, "", true},
    {"transition matrices cut", "en-us/transition_matrices", Damage::cut, 100},
    {"transition matrices overwritten", "en-us/transition_matrices", Damage::scramble, 500, 16},
    {"transition matrices with other states", "en-us/transition_matrices", Damage::setNumber, 48, 4},
    {"transition matrices without checksum, with other states", "en-us/transition_matrices", Damage::setNumber, 48,
     4, "", true},
    {"transition matrices without checksum, overwritten", "en-us/transition_matrices", Damage::scramble, 500, 16, "",
     true},
    {"transition matrices without checksum, a backward transition", "en-us/transition_matrices", Damage::setNumber,
     40 + 4 + 16 + 4 * 4, 0x3f000000, "", true},
    {"sendump header overwritten", "en-us/sendump", Damage::scramble, 200, 64},
    {"sendump title length huge", "en-us/sendump", Damage::setNumber, 0, 5000},
    {"sendump header string longer than read", "en-us/sendump", Damage::setNumber, 34, 4000},
    {"sendump cut in its header", "en-us/sendump", Damage::cut, 100},
    {"sendump cut in its weights", "en-us/sendump", Damage::cut, 1000000},
    {"sendump rows beyond the densities", "en-us/sendump", Damage::setNumber, 632, 4096},
    {"feat.params with other streams", "en-us/feat.params", Damage::replaceText, 0, 0, "-feat 1s_c_d\n"},
    {"feat.params subvector beyond the features", "en-us/feat.params", Damage::replaceText, 0, 0,
     "-svspec 0-12/13-25/26-45\n"},
    {"feat.params binary", "en-us/feat.params", Damage::scramble, 0, 64},
    {"language model cut in its header", "en-us.lm.bin", Damage::cut, 10},
    {"language model cut in its counts", "en-us.lm.bin", Damage::cut, 30},
    {"language model cut in its quantisation", "en-us.lm.bin", Damage::cut, 500000},
    {"language model cut in its unigrams", "en-us.lm.bin", Damage::cut, 1200000},
    {"language model cut in its n-grams", "en-us.lm.bin", Damage::cut, 20000000},
    {"language model short of its last byte", "en-us.lm.bin", Damage::cut, -1},
    {"language model order beyond the engine's", "en-us.lm.bin", Damage::setNumber, 19, 0x1b6309},
    {"language model unigram count huge", "en-us.lm.bin", Damage::setNumber, 20, 0x7fffffff},
    {"language model unigrams scrambled", "en-us.lm.bin", Damage::scramble, 1000000, 64},
    {"language model bigram pointers scrambled", "en-us.lm.bin", Damage::scramble, 5000000, 64},
};

// Adds nothing to SilentTest but the suite name under which the tests below are listed.
class ModelCheck : public SilentTest {};

// The baseline for all the damage below: the untouched model, read through the links, must give no
// problem and need no trial. Without it, a check that refused everything would pass the structural
// test.
TEST_F(ModelCheck, InstalledModelIsSoundWithoutATrialLoad)
{
    const ModelCopy model;
    const platform::PocketsphinxModelCheck check = platform::checkPocketsphinxModel(model.files());
    EXPECT_EQ(check.problem, "");
    EXPECT_FALSE(check.needsTrialLoad);
    // Read to the end, so the words come with it.
    const std::vector<std::string>& words = check.languageModelWords;
    // Exactly one, so a word that is missed and a word that is listed twice both fail.
    EXPECT_EQ(std::count(words.begin(), words.end(), "young"), 1);
    EXPECT_EQ(std::count(words.begin(), words.end(), "</s>"), 1);
}

TEST_F(ModelCheck, StructuralDamageIsFoundBeforeTheEngineReadsIt)
{
    for (const Damage& damage : structuralDamage) {
        SCOPED_TRACE(damage.name);
        // A new copy for each row, so that damage does not add up and a problem can only come from
        // the row named in the trace.
        ModelCopy model;
        apply(damage, model);
        const platform::PocketsphinxModelCheck check = platform::checkPocketsphinxModel(model.files());
        // Any message will do. The rows do not say which problem is reported, only that there is
        // one.
        EXPECT_NE(check.problem, "");
        // Loading is what the check guards: the analysis fails, and this process lives on.
        PocketsphinxSpeechRecognition recognition(model.root(), 1);
        EXPECT_FALSE(transcribeFile(recognition, librivoxPath("sense_and_sensibility_01_austen_64kb-0880"),
                                    presetSettings())
                         .analyzed);
    }
}

// The other side of the structural test: the check must not refuse a model merely because bytes
// differ. An empty problem alone would not show that the engine copes, so each copy is also used
// to transcribe.
TEST_F(ModelCheck, DamageToValuesTheEngineOnlyScoresWithStillTranscribes)
{
    // Values that are no size, id or checked sum: the engine reads them as they are.
    const Damage harmless[] = {
        {"sendump weights overwritten", "en-us/sendump", Damage::scramble, 1000000, 256},
        {"dictionary overwritten", "cmudict-en-us.dict", Damage::scramble, 100000, 256},
        {"language model quantisation overwritten", "en-us.lm.bin", Damage::scramble, 100000, 256},
    };
    for (const Damage& damage : harmless) {
        SCOPED_TRACE(damage.name);
        ModelCopy model;
        apply(damage, model);
        EXPECT_EQ(platform::checkPocketsphinxModel(model.files()).problem, "");
        PocketsphinxSpeechRecognition recognition(model.root(), 1);
        const Transcript transcript =
            transcribeFile(recognition, librivoxPath("sense_and_sensibility_01_austen_64kb-0880"), presetSettings());
        // Only that the analysis finishes is expected, not which words come out, because
        // overwritten scores or dictionary entries may change what is heard.
        EXPECT_TRUE(transcript.analyzed);
    }
}

TEST_F(ModelCheck, LanguageModelInTextFormIsUsedOnlyAfterATrialLoad)
{
    // The count in the header agrees with the section: 1=4, followed by four entries.
    const std::string unigrams = "\\data\\\nngram 1=4\n\n\\1-grams:\n-1.0 <s> 0\n-1.0 </s> 0\n-0.5 young 0\n"
                                 "-0.5 man 0\n\n\\end\\\n";
    const struct {
        const char* name;
        std::string text;
        // What the check alone can tell, while transcribes is what happens in the end. The two
        // differ for the row that announces 1000000 bigrams and holds none: its header reads well,
        // so only the trial load finds it out.
        bool sound;
        bool transcribes;
    } cases[] = {
        {"a small model", unigrams, true, true},
        // Beyond the orders the engine has room for.
        {"six orders", "\\data\\\nngram 1=1\nngram 2=1\nngram 3=1\nngram 4=1\nngram 5=1\nngram 6=1\n\n", false, false},
        {"orders out of sequence", "\\data\\\nngram 1=1\nngram 3=1\n\n", false, false},
        {"no counts", "\\data\\\n", false, false},
        {"counts the sections do not hold", "\\data\\\nngram 1=4\nngram 2=1000000\n\n\\1-grams:\n-1.0 <s> 0\n\\end\\\n",
         true, false},
        {"neither text nor any binary form", std::string(64, '\x7f'), false, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        ModelCopy model;
        // The damage keeps a bare pointer into entry.text, which lives in the table and so
        // outlasts the call.
        apply({"", "en-us.lm.bin", Damage::replaceText, 0, 0, entry.text.c_str()}, model);
        const platform::PocketsphinxModelCheck check = platform::checkPocketsphinxModel(model.files());
        EXPECT_EQ(check.isSound(), entry.sound) << check.problem;
        // The flags are only looked at for a model that passed; for a refused one the test leaves
        // them open.
        if (entry.sound) {
            EXPECT_TRUE(check.needsTrialLoad && check.languageModelUnchecked);
        }
        // Holds for the accepted rows too: the small model contains "young" and "man", yet no
        // words are reported from a text form.
        EXPECT_TRUE(check.languageModelWords.empty());
        PocketsphinxSpeechRecognition recognition(model.root(), 1);
        EXPECT_EQ(transcribeFile(recognition, librivoxPath("sense_and_sensibility_01_austen_64kb-0880"), presetSettings())
                      .analyzed,
                  entry.transcribes);
    }
}

TEST_F(ModelCheck, TextModelDefinitionIsUsedOnlyAfterATrialLoad)
{
    // The engine's text reader ends the process on a line it cannot use: here a transition
    // matrix beyond the count in the header.
    const struct {
        const char* name;
        // A shell command appended to the conversion with &&. The row without an edit uses true,
        // which does nothing and succeeds, so the chain stays valid.
        const char* edit;
        bool transcribes;
    } cases[] = {
        {"as converted", "true", true},
        {"a phone with a matrix beyond the header's", "sed -i 's/^+NSN+   -   - - filler    0 /+NSN+   -   - - filler  999 /' mdef",
         false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        ModelCopy model;
        const std::string definition = model.own("en-us/mdef");
        // Runs inside the copy's own en-us folder, and any failing step ends the test here. sed
        // also succeeds when its pattern matches no line; the file would then still transcribe and
        // the last expectation would fail.
        ASSERT_TRUE(runQuietly("cd " + fs::path(definition).parent_path().string() +
                               " && pocketsphinx_mdef_convert -text mdef mdef.txt && mv mdef.txt mdef && " + entry.edit));
        const platform::PocketsphinxModelCheck check = platform::checkPocketsphinxModel(model.files());
        // Expected of both rows, including the one that cannot be loaded: the check leaves the
        // verdict on a text definition to the trial load.
        EXPECT_EQ(check.problem, "");
        EXPECT_TRUE(check.needsTrialLoad);
        PocketsphinxSpeechRecognition recognition(model.root(), 1);
        EXPECT_EQ(transcribeFile(recognition, librivoxPath("sense_and_sensibility_01_austen_64kb-0880"), presetSettings())
                      .analyzed,
                  entry.transcribes);
    }
}

}  // namespace
}  // namespace ostrel::testing
