// The POSIX layer's share modes, mapped to open-file-description locks, to the layer's own table of
// the files it holds, and to the standard handles.
//
// Windows lets a request beside a handle when each shares what the other asks for: the handle's
// share mode holds every access of the request (reading, writing, deleting), and the request's
// share mode every access of the handle. Only regular files are weighed: Windows' devices and pipes
// never conflict either. Here:
// - An open of this layer stands for its share mode with a lock on the whole file, taken without
//   waiting: share 0 a write lock, FILE_SHARE_READ a read lock, so that two readers share and any
//   other pair conflicts; FILE_SHARE_WRITE takes none. None shares deleting, so a delete is refused
//   while any lock is held. A file system that takes no locks (NFS without its lock service) refuses
//   none: then only this process is bound, by its own table of the files it holds.
// - The inherited standard handles took no lock: the shell opened them sharing reading and writing,
//   not deleting, with the access that their mode gives. They are weighed by what file they are.
// The locks bind only programs that take them: any other program reads, writes and deletes the file.
#include "posix/share.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

// What file each inherited standard handle is, taken once at start-up: the process never
// reopens them, and every request compares against them without asking the system again.
struct standard_file {
    bool open;
    DWORD access;
    dev_t device;
    ino_t inode;
};
standard_file standard_files[3];

constexpr DWORD STANDARD_SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The regular files that this process's handles hold, the last opened first.
held_file *held_files = nullptr;

// The file whose handle this process closed last. The lock of a handle just closed may stay for a
// moment after close returns, while another holds the open file for a moment: measured under load,
// for up to 100 µs, about once in 30 runs of 100,000 files. An open of that same file that meets a
// lock asks again, after pauses that double from 50 µs, about 25 ms in all, before it fails; a
// conflict on any other file fails at once.
struct closed_file {
    bool known;
    dev_t device;
    ino_t inode;
};
closed_file last_closed{};
constexpr int LOCK_ASKS_AFTER_CLOSE = 9;
constexpr long LOCK_FIRST_PAUSE_NS = 50'000;

// Windows' rule for a request beside one handle.
bool shares_with(DWORD held_access, DWORD held_share, DWORD access, DWORD share) {
    auto grants = [](DWORD share_mode, DWORD wanted) {
        return ((wanted & GENERIC_READ) == 0 || (share_mode & FILE_SHARE_READ) != 0) &&
               ((wanted & GENERIC_WRITE) == 0 || (share_mode & FILE_SHARE_WRITE) != 0) && (wanted & DELETE_ACCESS) == 0;
    };
    return grants(held_share, access) && grants(share, held_access);
}

bool allowed_by_standard_handles(const struct stat &file, DWORD access, DWORD share) {
    for (const standard_file &held : standard_files) {
        if (held.open && held.device == file.st_dev && held.inode == file.st_ino &&
            !shares_with(held.access, STANDARD_SHARE, access, share))
            return false;
    }
    return true;
}

bool allowed_by_held_files(const struct stat &file, DWORD access, DWORD share) {
    for (const held_file *held = held_files; held != nullptr; held = held->next) {
        if (held->device == file.st_dev && held->inode == file.st_ino &&
            !shares_with(held->access, held->share, access, share))
            return false;
    }
    return true;
}

// Whether a lock request failed because the file system takes no locks, rather than because another
// handle holds the file: NFS without its lock service gives ENOLCK; a file system whose driver has no
// locks of its own may give EOPNOTSUPP, ENOSYS or EINVAL.
bool takes_no_locks(int error) {
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

// The lock that stands for an open's share mode, taken without waiting.
bool take_lock(int descriptor, DWORD share) {
    struct flock lock {};
    lock.l_type = share == 0 ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(descriptor, F_OFD_SETLK, &lock) == 0 || takes_no_locks(errno);
}

bool closed_last(const struct stat &file) {
    return last_closed.known && last_closed.device == file.st_dev && last_closed.inode == file.st_ino;
}

// The locks of this layer's opens: a delete finds whether any is held; an open takes its own.
bool allowed_by_locks(int descriptor, const struct stat &file, DWORD access, DWORD share) {
    if ((access & DELETE_ACCESS) != 0) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // A descriptor that cannot hold locks (opened O_PATH, for a file it may not read) shows none,
        // nor does a file system that takes none.
        if (fcntl(descriptor, F_OFD_GETLK, &lock) != 0)
            return errno == EBADF || takes_no_locks(errno);
        return lock.l_type == F_UNLCK;
    }
    if ((share & FILE_SHARE_WRITE) != 0)
        return true;
    if (take_lock(descriptor, share))
        return true;
    long pause_ns = LOCK_FIRST_PAUSE_NS;
    for (int asks = 0; closed_last(file) && asks < LOCK_ASKS_AFTER_CLOSE; ++asks, pause_ns *= 2) {
        timespec pause{pause_ns / 1'000'000'000, pause_ns % 1'000'000'000};
        nanosleep(&pause, nullptr);
#ifdef APPEND_TEST_HOOKS
        ++locks_asked_again;
#endif
        if (take_lock(descriptor, share))
            return true;
    }
    return false;
}

} // namespace

#ifdef APPEND_TEST_HOOKS
std::atomic<int> locks_asked_again{0};
#endif

void note_standard_files() {
    for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
        struct stat held {};
        int mode = fcntl(standard, F_GETFL);
        if (mode < 0 || fstat(standard, &held) != 0)
            continue;
        DWORD access = (mode & O_ACCMODE) == O_RDONLY   ? GENERIC_READ
                       : (mode & O_ACCMODE) == O_WRONLY ? GENERIC_WRITE
                                                        : GENERIC_READ | GENERIC_WRITE;
        standard_files[standard] = {true, access, held.st_dev, held.st_ino};
    }
}

// The status before the lock: a size that another run changes before the lock is taken only makes
// a read find the end by a read of nothing (files.h, ends_source).
bool share_allows(int descriptor, DWORD access, DWORD share, struct stat *status) {
    if (fstat(descriptor, status) != 0)
        return false;
    if (!S_ISREG(status->st_mode))
        return true;
    return allowed_by_held_files(*status, access, share) && allowed_by_standard_handles(*status, access, share) &&
           allowed_by_locks(descriptor, *status, access, share);
}

void note_held(held_file *held, const struct stat &status, DWORD access, DWORD share) {
    *held = {status.st_dev, status.st_ino, access, share, held_files};
    held_files = held;
}

void forget_held(held_file *held) {
    for (held_file **link = &held_files; *link != nullptr; link = &(*link)->next) {
        if (*link == held) {
            *link = held->next;
            last_closed = {true, held->device, held->inode};
            return;
        }
    }
}
