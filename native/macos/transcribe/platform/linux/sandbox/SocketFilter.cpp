/*
 * Builds a classic BPF program and has seccomp run it on each later system call. The program loads
 * the architecture, then the call number, and returns either an errno or allow. Jump offsets count
 * instructions to skip, so every test must stay directly before the return it guards.
 */
#include "platform/linux/sandbox/SocketFilter.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace ostrel::sandbox {

namespace {

#if defined(__x86_64__)
constexpr unsigned nativeArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned nativeArchitecture = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned nativeArchitecture = 0;
#endif

constexpr unsigned answer(int error)
{
    // The low 16 bits carry the errno and the high bits the action; the mask keeps an error from
    // spilling into the action.
    return SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA);
}

}  // namespace

bool denySockets()
{
    if (nativeArchitecture == 0) return false;
    // A call through another calling convention (32-bit, or x32 whose numbers carry bit 30) could
    // reach sockets through other numbers, so none is allowed.
    std::vector<sock_filter> program{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nativeArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, answer(ENOSYS)),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
#if defined(__x86_64__)
    // Number 0x40000029 falls through to the ENOSYS return, while 41 skips one instruction and
    // goes on.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, answer(ENOSYS)));
#endif
    program.insert(program.end(), {
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, answer(EACCES)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, answer(ENOSYS)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    });
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) == 0;
}

}  // namespace ostrel::sandbox
