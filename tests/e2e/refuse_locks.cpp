// Runs a command on which every file lock fails with one error, as on a file system that takes none.
//
//     refuse_locks ERROR COMMAND...
//
// ERROR is ENOLCK (NFS without a lock service), EOPNOTSUPP, ENOSYS or EINVAL. A seccomp filter makes
// fcntl's lock commands (open file description and process locks alike) and flock fail with it, and is
// kept across the exec of COMMAND. Statuses of its own, for the runner to tell apart from the command's:
// 125 wrong usage, 126 the filter not set (qemu-user refuses one), 127 COMMAND not started.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct error_name {
    const char *name;
    int error;
};

constexpr error_name ERRORS[] = {
    {"ENOLCK", ENOLCK}, {"EOPNOTSUPP", EOPNOTSUPP}, {"ENOSYS", ENOSYS}, {"EINVAL", EINVAL}};

// The lock commands of fcntl, with the 64-bit ones of a 32-bit host where they differ.
constexpr unsigned LOCK_COMMANDS[] = {
    F_GETLK,   F_SETLK,   F_SETLKW,   F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW,
#if defined(F_GETLK64) && F_GETLK64 != F_GETLK
    F_GETLK64, F_SETLK64, F_SETLKW64,
#endif
};

// The fcntl system calls of this host: fcntl64 beside fcntl on 32-bit ones.
constexpr long FCNTL_CALLS[] = {
    SYS_fcntl,
#ifdef SYS_fcntl64
    SYS_fcntl64,
#endif
};

// Makes every lock request fail with error from here on; true when the filter is in place.
bool refuse_locks(int error) {
    const auto answer = SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA);
    // The low 32 bits of the second argument, where fcntl's command is.
    constexpr std::size_t COMMAND =
        offsetof(seccomp_data, args) + sizeof(std::uint64_t) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
    sock_filter filter[64];
    std::size_t size = 0;
    for (long call : FCNTL_CALLS) {
        constexpr auto COUNT = static_cast<unsigned char>(sizeof LOCK_COMMANDS / sizeof LOCK_COMMANDS[0]);
        filter[size++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
        // Another call skips the command's load, its checks, the jump and the refusal.
        filter[size++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, COUNT + 3);
        filter[size++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, COMMAND);
        for (unsigned char index = 0; index < COUNT; ++index) {
            // A lock command jumps to the refusal, past the checks after it and the jump.
            const auto past = static_cast<unsigned char>(COUNT - index);
            filter[size++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, LOCK_COMMANDS[index], past, 0);
        }
        // Not a lock command: past the refusal, on to the next call.
        filter[size++] = BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0);
        filter[size++] = BPF_STMT(BPF_RET | BPF_K, answer);
    }
    filter[size++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    filter[size++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(SYS_flock), 0, 1);
    filter[size++] = BPF_STMT(BPF_RET | BPF_K, answer);
    filter[size++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sock_fprog program{static_cast<unsigned short>(size), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

} // namespace

int main(int argument_count, char **arguments) {
    if (argument_count < 3)
        return 125;
    int error = 0;
    for (const error_name &known : ERRORS) {
        if (std::strcmp(arguments[1], known.name) == 0)
            error = known.error;
    }
    if (error == 0)
        return 125;
    if (!refuse_locks(error)) {
        std::fprintf(stderr, "refuse_locks: no seccomp filter here: %s\n", std::strerror(errno));
        return 126;
    }
    execvp(arguments[2], arguments + 2);
    std::fprintf(stderr, "refuse_locks: cannot start %s: %s\n", arguments[2], std::strerror(errno));
    return 127;
}
