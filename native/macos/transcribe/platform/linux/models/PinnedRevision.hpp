#pragma once

// The commit a repository's main branch points at, asked of the hub's API, and the files of the
// model there that an install fetches: the ones the engine reads, which must all be there, and
// the tokenizer's others, which other tools read from the same folder.

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/models/HubConnection.hpp"

namespace ostrel::platform::models {

struct PinnedRevision {
    std::string commit;  // 40 hex digits
    std::vector<std::string> files;
};

std::optional<PinnedRevision> pinRevision(const HubConnection& hub, const std::string& endpoint,
                                          const std::string& repository);

bool isLowerHex(const std::string& text, std::size_t length);

}  // namespace ostrel::platform::models
