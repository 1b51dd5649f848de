#pragma once

// The model definition (mdef): the phones, their states and senones, and the context tree.

#include <cstdint>
#include <vector>

#include "platform/linux/speech/modelcheck/Cursor.hpp"

namespace ostrel::platform::modelcheck {

// The engine's own limits, from its sources.
inline constexpr std::int64_t maxPhones = 255;        // context phones are stored in a byte
inline constexpr std::int64_t maxSenones = 0xfffe;    // senone ids are 16 bits, 0xffff meaning none
inline constexpr std::int64_t maxEmittingStates = 5;  // fixed-size score arrays per HMM

struct ModelDefinition {
    bool isText = false;
    std::int64_t ciPhones = 0;
    std::int64_t phones = 0;
    std::int64_t emittingStates = 0;
    std::int64_t senones = 0;
    std::int64_t transitionMatrices = 0;
};

// The binary form is checked whole; the text form is only recognised (isText), its structure is
// left to a trial load.
Fault checkModelDefinition(const std::vector<unsigned char>& bytes, ModelDefinition& definition);

}  // namespace ostrel::platform::modelcheck
