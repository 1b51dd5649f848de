/*
 * Builds a throwaway home folder and runs programs that take it for the user's real one. The
 * constructor lays out the folders and a rewritten user database; run() then passes a job whose
 * child enters its own mount namespace, binds that database over /etc/passwd, sets HOME and
 * replaces itself with the program. The namespace has to come before the bind, or the bind would
 * hit the machine's own /etc/passwd. A setup step that fails in the child ends it with status 125.
 */
#include "sandbox/ScratchHome.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/CapturedLines.hpp"
#include "support/SpeechSettingsFile.hpp"
#include "support/TranscriptionTimeLimit.hpp"

namespace ostrel::testing {

namespace fs = std::filesystem;

namespace {

[[maybe_unused]] const bool tinyByDefault = useTinyWhisperByDefault();

// The user database with the running user's entry pointing at home.
std::string passwdWithHome(const fs::path& home)
{
    std::ifstream original("/etc/passwd");
    std::ostringstream rewritten;
    const std::string uid = std::to_string(getuid());
    std::string line;
    while (std::getline(original, line)) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, ':');) fields.push_back(field);
        // Drops every entry with this uid, whatever its name, because a lookup by uid takes the
        // first match. For uid 1000, "ann:x:1000:1000::/home/ann:/bin/sh" goes; a line with fewer
        // than three fields stays.
        if (fields.size() >= 3 && fields[2] == uid) continue;
        rewritten << line << '\n';
    }
    rewritten << "tester:x:" << uid << ':' << getgid() << "::" << home.string() << ":/bin/sh\n";
    return rewritten.str();
}

// Leaves with _exit so that the child does not run exit handlers or flush stream buffers inherited
// from its parent.
[[noreturn]] void childFailure(const std::string& what)
{
    const std::string message = "scratch home: " + what + " failed\n";
    writeAll(STDERR_FILENO, message);
    _exit(125);
}

void writeProcFile(const char* path, const std::string& text)
{
    const int descriptor = open(path, O_WRONLY | O_CLOEXEC);
    if (descriptor < 0 || !writeAll(descriptor, text)) childFailure(path);
    close(descriptor);
}

// A mount namespace of the child's own; without root, inside a user namespace that maps the user
// onto itself so that getuid() is unchanged.
void enterPrivateMountNamespace()
{
    // Read before unshare: in a new user namespace the ids show as the overflow id until the maps
    // are written.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) childFailure("unshare");
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) childFailure("unshare");
        // Without privileges the kernel refuses gid_map until setgroups is denied, so this write
        // comes first.
        writeProcFile("/proc/self/setgroups", "deny");
        // Inside id, outside id, length: "1000 1000 1" maps just that one user.
        writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    // Where / is a shared mount, later mounts would otherwise propagate back to the namespace this
    // one was copied from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) childFailure("making mounts private");
}

}  // namespace

fs::path scratchFolderIn(const fs::path& home)
{
    return home / "Library" / "Application Support" / "Ostrel" / "helper-scratch" / "transcriber";
}

ScratchHome::ScratchHome()
{
    std::string pattern = (fs::temp_directory_path() / "ostrel-home.XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    home_ = root_ / "home";
    scratch_ = scratchFolderIn(home_);
    environmentHome_ = root_ / "environment-home";
    passwd_ = root_ / "passwd";
    fs::create_directories(scratch_);
    fs::create_directories(scratchFolderIn(environmentHome_));
    // The temporary stream closes at the end of this statement, so the file is complete before any
    // run() mounts it.
    std::ofstream(passwd_) << passwdWithHome(home_);
}

ScratchHome::~ScratchHome()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

JobOutcome ScratchHome::run(const std::string& program, const std::vector<std::string>& arguments,
                            const std::function<void()>& beforeExec) const
{
    JobOutcome outcome = runJob([&] {
        enterPrivateMountNamespace();
        if (mount(passwd_.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) childFailure("mounting passwd");
        // Differs from the passwd entry on purpose: a program that trusts HOME ends up in
        // environmentHome(), one that asks the user database in home().
        setenv("HOME", environmentHome_.c_str(), 1);
        if (beforeExec) beforeExec();
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails, since a successful call does not return.
        childFailure("starting " + program);
    }, {.timeout = generousWait});
    recordProgramRun(program, arguments, outcome);
    return outcome;
}

}  // namespace ostrel::testing
