// The POSIX layer's share modes, mapped to open-file-description locks, to the layer's own table of
// the files it holds, and to the standard handles.
//
// Windows lets a request beside a handle when each shares what the other asks for: the handle's
// share mode holds every access of the request (reading, writing, deleting), and the request's
// share mode every access of the handle. Only regular files are weighed: Windows' devices and pipes
// never conflict either. Here:
// - An open of this layer stands for its share mode with a lock on a byte of its own, SHARE_LOCK_BYTE,
//   taken without waiting: share 0 a write lock, FILE_SHARE_READ a read lock, so that two readers
//   share and any other pair conflicts; FILE_SHARE_WRITE takes none. Another program's lock on a range
//   below that byte (a database's, a logger's) never meets it; one over the whole file, or from some
//   point to the end, does. None shares deleting, so a delete is refused while any lock is held on
//   any byte. A file system that takes no locks (NFS without its lock service) refuses none: then
//   only this process is bound, by its own table of the files it holds.
// - CloseHandle lets an exclusive lock go before it closes the descriptor (let_go): another reference
//   to the same open file (a descriptor that a child inherited, a monitor reading /proc/PID/fd as the
//   close runs) would otherwise keep the lock until it let go too, and the output, opened again for
//   every source, would meet its own lock. A shared lock (a source's) goes with the close: the call
//   more per file costs 4 % of a join of tiny files, and a reader's lock that stays a moment refuses
//   only another run's unshared open of that file, which a moment earlier it would have met anyway.
// - The inherited standard handles took no lock: the shell opened them sharing reading and writing,
//   not deleting, with the access that their mode gives. They are weighed by what file they are.
// The locks bind only programs that take them: any other program reads, writes and deletes the file.
#include "posix/share.h"

#include <cerrno>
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

// The byte whose lock stands for a share mode: 2^62, past any data a file holds and any range that
// other programs lock: SQLite's bytes at 2^30, Java's FileLock and lockf over ranges they name (or
// from a point to the end), 32-bit programs below 2^31; Wine and Samba cut the Windows ranges past
// the largest offset at 2^63 - 1, which a byte there would meet. off_t is 64 bits in every build
// (posix.h), so the 32-bit ones reach it too.
constexpr off_t SHARE_LOCK_BYTE = off_t{1} << 62;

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

// Takes, or with F_UNLCK lets go, the lock that stands for an open's share mode, without waiting.
bool set_lock(int descriptor, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = SHARE_LOCK_BYTE;
    lock.l_len = 1;
    return fcntl(descriptor, F_OFD_SETLK, &lock) == 0 || takes_no_locks(errno);
}

// The locks: a delete finds whether any program holds one on any byte, as deleting under a database
// in a transaction would be; an open meets only those on its own byte, and takes it.
bool allowed_by_locks(int descriptor, DWORD access, DWORD share) {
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
    return (share & FILE_SHARE_WRITE) != 0 || set_lock(descriptor, share == 0 ? F_WRLCK : F_RDLCK);
}

} // namespace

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
// a read find the end by a read of nothing (buffering.h, ends_source).
bool share_allows(int descriptor, DWORD access, DWORD share, struct stat *status) {
    if (fstat(descriptor, status) != 0)
        return false;
    if (!S_ISREG(status->st_mode))
        return true;
    return allowed_by_held_files(*status, access, share) && allowed_by_standard_handles(*status, access, share) &&
           allowed_by_locks(descriptor, access, share);
}

void note_held(held_file *held, const struct stat &status, DWORD access, DWORD share) {
    *held = {status.st_dev, status.st_ino, access, share, held_files};
    held_files = held;
}

void let_go(held_file *held, int descriptor) {
    if (held->share == 0)
        (void)set_lock(descriptor, F_UNLCK);
    for (held_file **link = &held_files; *link != nullptr; link = &(*link)->next) {
        if (*link == held) {
            *link = held->next;
            return;
        }
    }
}
