/*
 * Opens a model in stages, giving null at the first that fails: configuration, tensor header,
 * matrix library, then file mapping. The first two form a check that looksWhole() also uses alone,
 * so a folder can look whole and still not open.
 */
#include "platform/linux/whisper/WhisperNetwork.hpp"

#include "platform/linux/whisper/Blas.hpp"
#include "platform/linux/whisper/MappedFile.hpp"
#include "platform/linux/whisper/ModelConfig.hpp"
#include "platform/linux/whisper/SafetensorsHeader.hpp"
#include "platform/linux/whisper/WhisperModel.hpp"

namespace ostrel::platform::whisper {
namespace {

struct CheckedModel {
    SafetensorsHeader header;
    ModelConfig config;
};

std::optional<CheckedModel> checkModel(const std::string& folder)
{
    std::optional<ModelConfig> config = readModelConfig(folder + "/config.json");
    if (!config) return std::nullopt;
    std::optional<SafetensorsHeader> header = readSafetensorsHeader(folder + "/model.safetensors");
    // The header is judged against the configuration, so neither file is accepted without the
    // other.
    if (!header || !headerMatches(*header, *config)) return std::nullopt;
    return CheckedModel{std::move(*header), *config};
}

}  // namespace

std::unique_ptr<WhisperNetwork> WhisperNetwork::open(const std::string& folder, unsigned threads)
{
    std::optional<CheckedModel> model = checkModel(folder);
    if (!model || loadBlas() == nullptr) return nullptr;
    std::unique_ptr<MappedFile> file = MappedFile::open(folder + "/model.safetensors", model->header.fileSize);
    if (!file) return nullptr;
    // The header is moved away only here, after its fileSize has served for the mapping above.
    return std::make_unique<WhisperModel>(std::move(model->header), model->config, std::move(file), threads);
}

bool WhisperNetwork::looksWhole(const std::string& folder) { return checkModel(folder).has_value(); }

bool WhisperNetwork::loadMatrixLibrary() { return loadBlas() != nullptr; }

}  // namespace ostrel::platform::whisper
