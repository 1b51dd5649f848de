#pragma once

// What config.json says about the network, and the tensors a model of that shape must hold.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/whisper/SafetensorsHeader.hpp"
#include "platform/linux/whisper/WhisperNetwork.hpp"

namespace ostrel::platform::whisper {

struct ModelConfig {
    ModelDimensions dimensions;
    int encoderFeedForward = 0;  // encoder_ffn_dim
    int decoderFeedForward = 0;  // decoder_ffn_dim
};

// The folder's config.json, or nothing when it is missing, not JSON, or names sizes that do not
// make a network (non-positive, heads not dividing the width).
std::optional<ModelConfig> readModelConfig(const std::string& path);

// Every tensor the network reads, by its name in the file, with the shape the configuration gives.
std::vector<std::pair<std::string, std::vector<std::int64_t>>> expectedTensors(const ModelConfig& config);

// Whether the header holds every expected tensor in that shape.
bool headerMatches(const SafetensorsHeader& header, const ModelConfig& config);

}  // namespace ostrel::platform::whisper
