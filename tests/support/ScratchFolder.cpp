/*
 * Makes a uniquely named temporary folder and removes it again, failing the current test when it
 * cannot be made.
 */
#include "support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace ostrel::testing {

ScratchFolder::ScratchFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-test.XXXXXX").string();
    if (mkdtemp(pattern.data()))
        path_ = pattern;
    else
        ADD_FAILURE() << "no scratch folder could be made under " << std::filesystem::temp_directory_path();
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ignored;
    // The path is empty when creation failed, and then there is nothing to remove.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace ostrel::testing
