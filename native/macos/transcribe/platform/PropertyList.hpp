#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::platform {

// A dictionary of description keys, in the order they were built.
struct PropertyListValue;
using PropertyListDictionary = std::vector<std::pair<std::string, PropertyListValue>>;
using PropertyListArray = std::vector<PropertyListValue>;

struct PropertyListValue {
    std::variant<std::string, bool, std::int64_t, PropertyListArray, PropertyListDictionary> value;
    // Defined below, where the dictionary's pairs are complete: clang would otherwise instantiate
    // the variant's destructor here, before they are.
    ~PropertyListValue();
};

inline PropertyListValue::~PropertyListValue() = default;

// The value under key, or nullptr.
inline const PropertyListValue* find(const PropertyListDictionary& dictionary, const std::string& key)
{
    for (const auto& [name, value] : dictionary) {
        if (name == key) return &value;
    }
    return nullptr;
}

}  // namespace ostrel::platform
