/*
 * Checks what a process can still do once confine() has taken effect. Most cases describe attempts
 * as probes, run them in a confined child that prints one line per probe, and compare those lines
 * with the ones worked out from each probe's expected verdict. The fixture builds a readable tree
 * and a forbidden one, joined by links. Confinement cannot be undone, so it happens in a child and
 * the parent stays free to inspect the files afterwards. Further tests check the Landlock rights
 * against the running kernel and the rules drawn up for the transcriber.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/sandbox/Confinement.hpp"
#include "platform/linux/sandbox/Landlock.hpp"
#include "platform/linux/sandbox/TranscriberSandbox.hpp"
#include "support/Files.hpp"
#include "support/JobRunner.hpp"
#include "support/ScratchFolder.hpp"

namespace ostrel::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::JobOutcome;
using testing::runJob;
using testing::ScratchFolder;
using testing::writeAll;
using testing::writeFile;

// The newest Landlock ABI whose rights this program knows.
constexpr int newestKnownABI = 7;

// ThreadSanitizer's runtime starts a thread of its own in every forked child, so under it a child
// is never single-threaded and confine() rightly refuses (Landlock binds only the calling thread).
// The cases that need a confined child are left out of that build: the confinement shares nothing
// between threads for it to check, and the sandboxed copy, which confines itself before its first
// thread, is still tested there.
#if defined(__SANITIZE_THREAD__)
constexpr bool forkedChildrenHaveASanitizerThread = true;
#else
constexpr bool forkedChildrenHaveASanitizerThread = false;
#endif
constexpr const char* sanitizerThreadReason = "ThreadSanitizer runs a thread of its own in every forked child";

// Wrap the system call directly in this: errno is read only after a negative result, and another
// call in between could overwrite it.
int errnoOf(int result)
{
    return result < 0 ? errno : 0;
}

// The mode 0600 counts only for probes that pass O_CREAT. A descriptor that opens is closed at
// once, since the verdict is all that is wanted.
int openErrno(const fs::path& path, int flags)
{
    const int descriptor = open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (descriptor < 0) return errno;
    close(descriptor);
    return 0;
}

// A child of the confined child runs the program; its exit status carries execv's errno.
int executeErrno(const char* program)
{
    const pid_t child = fork();
    if (child == 0) {
        // execl returns only when it fails, so the next line carries a real errno. A program that
        // does start gives its own status instead, which for /bin/true is 0 and reads as
        // "allowed".
        execl(program, program, static_cast<char*>(nullptr));
        _exit(errno);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal gives -1, which is neither 0 nor EACCES, so the probe fails
    // whichever verdict was expected.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the operation on a fresh TCP socket with a loopback address for the given port. The
// operation's errno is saved before close(), which might change it.
int tcpErrno(const std::function<int(int, const sockaddr_in&)>& operation, std::uint16_t port)
{
    const int socketDescriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketDescriptor < 0) return errno;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int result = errnoOf(operation(socketDescriptor, address));
    close(socketDescriptor);
    return result;
}

// Here making the socket is itself the attempt, unlike tcpErrno, where the socket is only the
// means to a connect or bind.
int socketErrno(int domain, int type)
{
    const int descriptor = socket(domain, type | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return errno;
    close(descriptor);
    return 0;
}

// One attempt and its expected verdict. The attempts are called in the confined child, but they
// capture the test's locals by reference, so the job has to run while that test's frame is alive.
struct Probe {
    std::string name;
    std::function<int()> attempt;  // 0 or the errno of the refusal
    bool allowed;
};

// Runs the probes in a forked child after confining it; one "name errno" line each.
JobOutcome runConfined(const std::vector<ConfinementRule>& rules, const std::vector<Probe>& probes)
{
    return runJob([&] {
        // Status 2 keeps a refused confinement apart from a wrong verdict: no probe then runs, and
        // the tests' check for exit status 0 fails.
        if (!confine(rules)) _exit(2);
        for (const auto& probe : probes) {
            writeAll(STDOUT_FILENO, probe.name + " " + std::to_string(probe.attempt()) + "\n");
        }
    });
}

// A refusal must be exactly EACCES, which is 13 on Linux. A forbidden "read-outside" therefore
// expects the line "read-outside 13"; had the file been missing, the child would print
// "read-outside 2" for ENOENT and the test would fail instead of passing for the wrong reason.
std::vector<std::string> expectedLines(const std::vector<Probe>& probes)
{
    std::vector<std::string> lines;
    for (const auto& probe : probes) lines.push_back(probe.name + " " + std::to_string(probe.allowed ? 0 : EACCES));
    return lines;
}

// allowed/ is the readable tree; outside/ holds what a confined child must not reach.
class ConfinementTest : public ::testing::Test {
protected:
    // Both links lead to the same secret.txt but must fare differently. The symlink resolves to a
    // path in outside/ and is refused, while the hard link is an entry of allowed/ in its own
    // right and is readable.
    void SetUp() override
    {
        allowed = root / "allowed";
        outside = root / "outside";
        fs::create_directories(allowed / "nested");
        fs::create_directories(outside);
        writeFile(allowed / "inside.txt", "inside");
        writeFile(allowed / "nested" / "deeper.txt", "deeper");
        writeFile(outside / "secret.txt", "secret");
        writeFile(outside / "single.txt", "single");
        fs::create_symlink(outside / "secret.txt", allowed / "link-outside");
        fs::create_hard_link(outside / "secret.txt", allowed / "hard-link");
    }
    // Must stay above root, which is initialised from it: members are built in the order they are
    // declared.
    ScratchFolder scratch;
    const fs::path root = scratch.path();
    fs::path allowed, outside;
};

TEST_F(ConfinementTest, ReadsOnlyWhatTheRulesAllowAndWritesNothing)
{
    if (forkedChildrenHaveASanitizerThread) GTEST_SKIP() << sanitizerThreadReason;
    ASSERT_GE(landlockABI(), minimumLandlockABI) << "this machine's kernel must have Landlock";
    // A live listener, opened before the confinement, gives the connect probe something to reach.
    // Without it a connect that got past Landlock would end in ECONNREFUSED, not success. The port
    // is left 0 in bind(), so the kernel picks a free one and getsockname() tells which.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t port = ntohs(address.sin_port);

    // The probes run in this order in one child, so a change that got through, such as a truncate
    // or an unlink, would also disturb the ones after it. The write probes aim at paths that a
    // read rule covers, to show that readOnly grants reading and nothing more. The rule for
    // single.txt must open neither its neighbour secret.txt nor the listing of their folder.
    const std::vector<Probe> probes{
        {"read-inside", [&] { return openErrno(allowed / "inside.txt", O_RDONLY); }, true},
        {"read-nested", [&] { return openErrno(allowed / "nested" / "deeper.txt", O_RDONLY); }, true},
        {"list-allowed", [&] { return openErrno(allowed, O_RDONLY | O_DIRECTORY); }, true},
        {"read-hard-link-to-outside", [&] { return openErrno(allowed / "hard-link", O_RDONLY); }, true},
        {"read-single-file-rule", [&] { return openErrno(outside / "single.txt", O_RDONLY); }, true},
        {"read-outside", [&] { return openErrno(outside / "secret.txt", O_RDONLY); }, false},
        {"list-outside", [&] { return openErrno(outside, O_RDONLY | O_DIRECTORY); }, false},
        {"follow-symlink-outside", [&] { return openErrno(allowed / "link-outside", O_RDONLY); }, false},
        {"write-inside", [&] { return openErrno(allowed / "inside.txt", O_WRONLY); }, false},
        {"write-single-file-rule", [&] { return openErrno(outside / "single.txt", O_WRONLY); }, false},
        {"truncate-inside", [&] { return errnoOf(truncate((allowed / "inside.txt").c_str(), 0)); }, false},
        {"create-inside", [&] { return openErrno(allowed / "new.txt", O_WRONLY | O_CREAT | O_EXCL); }, false},
        {"create-in-temporary-folder", [&] { return openErrno(root / "new.txt", O_WRONLY | O_CREAT | O_EXCL); }, false},
        {"make-folder-inside", [&] { return errnoOf(mkdir((allowed / "folder").c_str(), 0700)); }, false},
        {"remove-inside", [&] { return errnoOf(unlink((allowed / "inside.txt").c_str())); }, false},
        {"rename-inside",
         [&] { return errnoOf(rename((allowed / "inside.txt").c_str(), (allowed / "renamed.txt").c_str())); }, false},
        {"symlink-inside", [&] { return errnoOf(symlink("inside.txt", (allowed / "alias").c_str())); }, false},
        {"execute-program", [] { return executeErrno("/bin/true"); }, false},
        {"connect-tcp",
         [&] {
             return tcpErrno([](int s, const sockaddr_in& a) { return connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a); },
                             port);
         },
         false},
        {"bind-tcp",
         [&] {
             // Port 0 asks for any free port, so the bind cannot fail just because a port is
             // taken.
             return tcpErrno([](int s, const sockaddr_in& a) { return bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a); },
                             0);
         },
         false},
        {"open-unix-socket", [] { return socketErrno(AF_UNIX, SOCK_STREAM); }, false},
        {"open-udp-socket", [] { return socketErrno(AF_INET, SOCK_DGRAM); }, false},
        {"make-socket-pair",
         [] {
             // The two ends of a pair are connected only to each other and reach no other process.
             // This is the one socket probe expected to succeed.
             int pair[2];
             const int result = errnoOf(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
             if (result == 0) {
                 close(pair[0]);
                 close(pair[1]);
             }
             return result;
         },
         true},
    };
    // A rule on a folder covers the whole tree below it, as read-nested shows; a rule on a file
    // covers that file alone.
    const JobOutcome outcome =
        runConfined({{allowed, LandlockAccess::readOnly}, {outside / "single.txt", LandlockAccess::readOnly}}, probes);
    close(listener);

    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.lines(), expectedLines(probes));
    EXPECT_EQ(outcome.standardError, "");
    // Looked up by the unconfined parent: the file is still there with the 6 bytes of "inside", so
    // no removal, rename or truncation took effect whatever the child reported.
    EXPECT_TRUE(fs::exists(allowed / "inside.txt"));
    EXPECT_EQ(fs::file_size(allowed / "inside.txt"), 6U);
}

TEST_F(ConfinementTest, APathThatCannotBeOpenedGetsNoRuleAndTheRestStillHolds)
{
    if (forkedChildrenHaveASanitizerThread) GTEST_SKIP() << sanitizerThreadReason;
    const std::vector<Probe> probes{
        {"read-inside", [&] { return openErrno(allowed / "inside.txt", O_RDONLY); }, true},
        {"read-outside", [&] { return openErrno(outside / "secret.txt", O_RDONLY); }, false},
    };
    // The missing path comes first, so the readable file in allowed/ shows that the rules after a
    // skipped one are still applied.
    const JobOutcome outcome =
        runConfined({{root / "missing", LandlockAccess::readOnly}, {allowed, LandlockAccess::readOnly}}, probes);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.lines(), expectedLines(probes));
}

// Needs no skip under ThreadSanitizer, since a further thread only leads to the same refusal.
TEST_F(ConfinementTest, RefusesOnceAnotherThreadRunsAndLeavesTheProcessAsItWas)
{
    const JobOutcome outcome = runJob([&] {
        // The second thread blocks in read() on this pipe, so it is certain to be alive while
        // confine() runs. The byte has to be written before join(), which would otherwise wait
        // forever.
        int wake[2];
        if (pipe(wake) != 0) _exit(3);
        std::thread sleeper([&] {
            char byte;
            (void)read(wake[0], &byte, 1);
        });
        const bool confined = confine({{allowed, LandlockAccess::readOnly}});
        (void)write(wake[1], "x", 1);
        sleeper.join();
        // The 0 is the result of opening a file no rule covers: a refused confinement must leave
        // no partial restriction behind.
        writeAll(STDOUT_FILENO, std::string(confined ? "confined" : "refused") + " " +
                                    std::to_string(openErrno(outside / "secret.txt", O_RDONLY)) + "\n");
    });
    EXPECT_EQ(outcome.lines(), std::vector<std::string>{"refused 0"});
}

// The rights handled are exactly the running kernel's: one more bit of any kind is refused.
TEST(LandlockHandled, MatchesWhatTheRunningKernelKnows)
{
    const int abi = landlockABI();
    ASSERT_GE(abi, minimumLandlockABI);
    const LandlockHandled handled = LandlockHandled::forABI(abi);
    // Landlock rejects a ruleset that names a right the kernel does not know, so success here
    // means that none of the handled rights is too new.
    EXPECT_NE(LandlockRuleset::create(handled), nullptr);
    // On a newer kernel the next bit may be a right it does know, and the creations expected to
    // fail below could then succeed.
    if (abi > newestKnownABI) GTEST_SKIP() << "the kernel knows rights newer than this program";
    // Gives the lowest bit not yet set. For 0b0111, adding one gives 0b1000, which is the answer;
    // for 0b0101 it gives 0b0110, and masking out the bits already set leaves the gap, 0b0010.
    const auto nextBit = [](std::uint64_t rights) { return rights == 0 ? 1ULL : (rights + 1) & ~rights; };
    // Starts again from the handled rights before each attempt, so that only one field at a time
    // carries a surplus bit.
    LandlockHandled more = handled;
    more.filesystem |= nextBit(handled.filesystem);
    EXPECT_EQ(LandlockRuleset::create(more), nullptr);
    more = handled;
    more.network |= nextBit(handled.network);
    EXPECT_EQ(LandlockRuleset::create(more), nullptr);
    more = handled;
    more.scoped |= nextBit(handled.scoped);
    EXPECT_EQ(LandlockRuleset::create(more), nullptr);
}

TEST(TranscriberRules, TheScratchFolderSitsUnderAnAbsoluteHome)
{
    const std::string tail = "/Library/Application Support/Ostrel/helper-scratch/transcriber/";
    // A trailing slash on the home must not be doubled in the folder, and the root directory as
    // home gives the tail alone. An empty or relative home gets no scratch rule at all.
    const struct {
        std::string home;
        std::string folder;  // empty: no scratch rule
    } cases[] = {
        {"/home/ann", "/home/ann" + tail},
        {"/home/ann/", "/home/ann" + tail},
        {"/", tail},
        {"", ""},
        {"home/ann", ""},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.home);
        const auto rules = transcriberRules(example.home, {"/model"});
        int scratchRules = 0;
        bool modelRule = false;
        for (const auto& rule : rules) {
            // Masks out reading and executing; any bit left over, such as a right to write, fails
            // the test for whichever rule carries it.
            EXPECT_EQ(rule.access & ~(LandlockAccess::readOnly | LandlockAccess::execute), 0U) << rule.path;
            modelRule = modelRule || rule.path == "/model";
            if (rule.path.find("/helper-scratch/") != std::string::npos) {
                ++scratchRules;
                EXPECT_EQ(rule.path, example.folder);
            }
        }
        EXPECT_TRUE(modelRule);
        // Counting, instead of noting mere presence, also catches a scratch rule that is added
        // twice.
        EXPECT_EQ(scratchRules, example.folder.empty() ? 0 : 1);
    }
}

}  // namespace
}  // namespace ostrel::sandbox
