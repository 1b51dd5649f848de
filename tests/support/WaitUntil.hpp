#pragma once

#include <chrono>
#include <functional>

namespace ostrel::testing {

// Polls the condition until it holds; false when the limit passes first.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace ostrel::testing
