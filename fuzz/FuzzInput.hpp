#pragma once

// Takes typed values off the front of a fuzzer's input; once the bytes run out every value is 0.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace ostrel::fuzz {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

    bool empty() const { return bytes_.empty(); }

    template <typename Value>
    Value take()
    {
        Value value{};
        const std::size_t count = bytes_.size() < sizeof value ? bytes_.size() : sizeof value;
        std::memcpy(&value, bytes_.data(), count);
        bytes_ = bytes_.subspan(count);
        return value;
    }

    // Up to count bytes.
    std::span<const std::uint8_t> takeBytes(std::size_t count)
    {
        const std::span<const std::uint8_t> taken = bytes_.first(count < bytes_.size() ? count : bytes_.size());
        bytes_ = bytes_.subspan(taken.size());
        return taken;
    }

    std::span<const std::uint8_t> rest() { return takeBytes(bytes_.size()); }

private:
    std::span<const std::uint8_t> bytes_;
};

}  // namespace ostrel::fuzz
