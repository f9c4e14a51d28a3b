// The POSIX layer's share modes. An open's share mode is an open-file-description lock on the
// whole file, taken without waiting; the inherited standard handles took none, so they are
// weighed by what file they are, as Windows weighs any other open.
#include "posix/share.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// What file each inherited standard handle is, taken once at start-up: the process never
// reopens them, and every open compares against them without asking the system again.
struct standard_file {
    bool open;
    bool writes;
    dev_t device;
    ino_t inode;
};
standard_file standard_files[3];

} // namespace

bool lock_for_share(int descriptor, DWORD share) {
    if ((share & FILE_SHARE_WRITE) != 0)
        return true;
    struct flock lock {};
    lock.l_type = share == 0 ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return fcntl(descriptor, F_OFD_SETLK, &lock) == 0;
}

bool in_use(const char *name) {
    int descriptor = open(name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    bool locked = fcntl(descriptor, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    close(descriptor);
    return locked;
}

void note_standard_files() {
    for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
        struct stat held {};
        int mode = fcntl(standard, F_GETFL);
        if (mode >= 0 && fstat(standard, &held) == 0)
            standard_files[standard] = {true, (mode & O_ACCMODE) != O_RDONLY, held.st_dev, held.st_ino};
    }
}

// So an open that does not share writing fails on a file that standard output writes to (a source
// appended to itself through a redirection would grow without end), and one that shares nothing
// on any of them.
bool allowed_by_standard_handles(const struct stat &file, DWORD share) {
    for (const standard_file &held : standard_files) {
        if (!held.open || held.device != file.st_dev || held.inode != file.st_ino)
            continue;
        if (share == 0 || (held.writes && (share & FILE_SHARE_WRITE) == 0))
            return false;
    }
    return true;
}
