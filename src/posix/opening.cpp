// The POSIX layer's opens: a CreateFileA request made into a vetted descriptor, and the file system
// that each device met holds.
//
// - An output that the run's delete could not remove, though nothing held it (a bind mount's, one in a
//   folder the user may not change), is emptied by its first open (empty_at_first_open): each run
//   builds it afresh, where KERNEL32 would leave its bytes. An append-only file keeps them.
// - No open waits for a FIFO's other end: a FIFO with no reader does not open for writing, and one
//   with no writer reads as empty at once. Only a lease (Samba's oplocks, an NFS delegation) is
//   waited for, as Windows waits for an oplock's break.
// - A FIFO or pipe opened for reading waits for its writers, as ReadFile on a Windows pipe does, and
//   ends when the last of them closes it. One opened for writing, a terminal or another device waits
//   for its reader.
// - An unshared open for writing is O_APPEND: once its handle is moved to its end, each system write
//   lands at the end the file has at that moment (buffering.cpp).
#include "posix/opening.h"

#include "posix/share.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// The file that the run's delete could not remove, until an open empties it (empty_at_first_open).
struct undeleted_file {
    bool known;
    dev_t device;
    ino_t inode;
};
undeleted_file undeleted{};

// The file system of each device met so far (file_system_of), in the order met; written by
// file_system_of alone.
struct device_system {
    dev_t device;
    unsigned long type;
};
device_system devices_met[8];
std::size_t devices_known = 0;

// Opens again the file that descriptor has open, not what its name may be by now, through /proc;
// waits as the flags have it. Gives the new descriptor, or -1.
int reopen(int descriptor, int flags) {
    char again[32];
    (void)std::snprintf(again, sizeof again, "/proc/self/fd/%d", descriptor);
    int reopened;
    do
        reopened = open(again, flags & ~(O_CREAT | O_EXCL));
    while (reopened < 0 && errno == EINTR);
    return reopened;
}

// Opens name for the access asked, as open(2) flags have it, without waiting for a FIFO's other
// end; waits only for a lease's break. Gives the descriptor, or -1.
int open_without_waiting(LPCSTR name, int flags) {
    int descriptor = open(name, flags, 0666);
    // errno is read only after a failure: a success leaves it as an earlier call did.
    if (descriptor >= 0 || (errno != EWOULDBLOCK && errno != EAGAIN))
        return descriptor;
    // A lease holds the file, and its holder has been told to let it go. Only a regular file has
    // one, so the file is opened again as it is now, not as its name may be by then (a FIFO's open
    // would wait), through /proc, and that open waits for the break.
    int look = open(name, O_PATH | O_CLOEXEC);
    if (look < 0)
        return -1;
    struct stat status {};
    if (fstat(look, &status) == 0 && S_ISREG(status.st_mode))
        descriptor = reopen(look, flags & ~O_NONBLOCK);
    close(look);
    return descriptor;
}

// What a descriptor opened for a request may be: never a folder; a source only a regular file, a
// FIFO or a pipe (a device or a socket read as a file may never end, or never answer); an output
// anything that opened.
bool usable_for(const struct stat &status, int flags) {
    if (S_ISDIR(status.st_mode))
        return false;
    return (flags & O_ACCMODE) != O_RDONLY || S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode);
}

// A FIFO or pipe opened for reading and writing, as an output is, would be its own reader: its writes
// would wait for ever once it is full, and it would never tell that no one reads it. So it is opened
// again for writing alone, through /proc as the same FIFO, before the first descriptor lets go, so that
// a reader it woke never sees the FIFO without a writer. Once the first is closed, a FIFO that no one
// else reads reports an error to poll, and does not open (a writer that waited in its open for a
// reader has been woken for nothing, and finds none). Gives the new descriptor, or -1.
int for_writing_alone(int descriptor, int flags) {
    int writer = reopen(descriptor, (flags & ~O_ACCMODE) | O_WRONLY); // a FIFO ignores O_TRUNC
    close(descriptor);
    pollfd reader_there{writer, POLLOUT, 0};
    if (writer >= 0 && (poll(&reader_there, 1, 0) < 0 || (reader_there.revents & POLLERR) != 0)) {
        close(writer);
        return -1;
    }
    return writer;
}

// The open(2) flags of a request; -1 for an access or disposition that the layer does not give.
int flags_for(DWORD access, DWORD share, DWORD disposition) {
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    bool reading = (access & GENERIC_READ) != 0;
    bool writing = (access & GENERIC_WRITE) != 0;
    if (reading && writing)
        flags |= O_RDWR;
    else if (writing)
        flags |= O_WRONLY;
    else if (reading)
        flags |= O_RDONLY;
    else
        return -1;
    switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    default: return -1;
    }
    // Unshared, each write goes to the end (the head of this file).
    if (writing && share == 0)
        flags |= O_APPEND;
    return flags;
}

} // namespace

int open_vetted(LPCSTR name, DWORD access, DWORD share, DWORD disposition, struct stat *status) {
    int flags = flags_for(access, share, disposition);
    if (flags < 0)
        return -1;
    int descriptor = open_without_waiting(name, flags);
    if (descriptor < 0)
        return -1;
    bool writing = (flags & O_ACCMODE) != O_RDONLY;
    bool usable = share_allows(descriptor, access, share, status) && usable_for(*status, flags);
    if (usable && writing && disposition == OPEN_ALWAYS && undeleted.known && undeleted.device == status->st_dev &&
        undeleted.inode == status->st_ino) {
        undeleted.known = false;
        if (ftruncate(descriptor, 0) == 0)
            status->st_size = 0;
    }
    if (usable && S_ISFIFO(status->st_mode) && (flags & O_ACCMODE) == O_RDWR) {
        descriptor = for_writing_alone(descriptor, flags);
        if (descriptor < 0)
            return -1;
    }
    // Anything but a regular file waits for its other end at each read or write; only the open did not.
    if (usable && !S_ISREG(status->st_mode))
        usable = fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == 0; // F_SETFL takes the status flags only
    if (!usable) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

void empty_at_first_open(const struct stat &file) {
    undeleted = {true, file.st_dev, file.st_ino};
}

unsigned long file_system_of(int descriptor, dev_t device) {
    for (std::size_t index = 0; index < devices_known; ++index) {
        if (devices_met[index].device == device)
            return devices_met[index].type;
    }
    struct statfs system {};
    unsigned long type = fstatfs(descriptor, &system) == 0 ? static_cast<unsigned long>(system.f_type) : 0;
    if (devices_known < sizeof devices_met / sizeof devices_met[0])
        devices_met[devices_known++] = {device, type};
    return type;
}
