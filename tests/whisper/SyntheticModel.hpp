#pragma once

// A Whisper-shaped model small enough to write in a test: every tensor the network reads, filled
// with values a half-precision file holds exactly, so F32, F16 and BF16 copies are the same model.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/linux/whisper/ModelConfig.hpp"

namespace ostrel::testing {

struct SyntheticModel {
    explicit SyntheticModel(int width = 16, int heads = 2);

    platform::whisper::ModelConfig config;
    nlohmann::json configJson;
    std::map<std::string, std::vector<float>> tensors;
};

// What a test changes on the way to the file.
struct ModelDamage {
    std::function<void(nlohmann::json& header)> header;
    std::function<void(std::string& bytes)> bytes;
};

// Writes config.json and model.safetensors into folder, in dtype "F32", "F16" or "BF16".
void writeModel(const SyntheticModel& model, const std::string& folder, const std::string& dtype = "F32",
                const ModelDamage& damage = {});

// The folder of the tiny model the tests read, from OSTREL_TEST_WHISPER_TINY; a test asking for it
// fails when the variable is unset.
std::string tinyModelFolder();

}  // namespace ostrel::testing
