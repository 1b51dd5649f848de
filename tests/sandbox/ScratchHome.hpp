#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/JobRunner.hpp"

namespace ostrel::testing {

// A home folder of the test's own for the user running the tests, with the transcriber's scratch
// folder in it. Only the programs it runs see it: each runs in a mount namespace of its own whose
// /etc/passwd names this folder as the user's home, so neither the real home nor the real user
// database is touched, and tests running side by side never share a folder. Everything is removed
// with the object.
class ScratchHome {
public:
    ScratchHome();
    ~ScratchHome();
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    // A folder of the system's temporary folder that holds everything below.
    const std::filesystem::path& root() const { return root_; }
    // The home folder the user database gives the programs run here.
    const std::filesystem::path& home() const { return home_; }
    // The transcriber's scratch folder under home().
    const std::filesystem::path& scratch() const { return scratch_; }
    // What HOME says in the programs' environment: a decoy with a scratch folder of its own.
    const std::filesystem::path& environmentHome() const { return environmentHome_; }

    // Runs the program with the arguments as the user whose home this is, waiting as long as a
    // generous transcription time limit lasts. beforeExec runs in the child last, just before the
    // program starts.
    JobOutcome run(const std::string& program, const std::vector<std::string>& arguments,
                   const std::function<void()>& beforeExec = {}) const;

private:
    std::filesystem::path root_, home_, scratch_, environmentHome_, passwd_;
};

// The scratch folder under a home folder, as the application lays it out.
std::filesystem::path scratchFolderIn(const std::filesystem::path& home);

}  // namespace ostrel::testing
