/*
 * Points descriptor 2 at a temporary file, so output from C libraries and direct writes is caught
 * as well, and puts the old one back on finish.
 */
#include "support/StandardErrorCapture.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "support/Files.hpp"

namespace ostrel::testing {

StandardErrorCapture::StandardErrorCapture()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-stderr-XXXXXX").string();
    const int descriptor = mkstemp(pattern.data());
    file_ = pattern;
    // What stdio holds for standard error belongs before the capture, not in it.
    std::fflush(stderr);
    // Keeps the real standard error open under another number for finish to restore.
    saved_ = dup(STDERR_FILENO);
    dup2(descriptor, STDERR_FILENO);
    close(descriptor);
}

StandardErrorCapture::~StandardErrorCapture()
{
    finish();
}

std::string StandardErrorCapture::finish()
{
    // Only the first call returns the text; later ones, the destructor's included, find saved_ at
    // -1 and do nothing.
    if (saved_ < 0) return {};
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
    const std::string written = readFile(file_);
    unlink(file_.c_str());
    return written;
}

}  // namespace ostrel::testing
