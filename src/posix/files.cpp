// The POSIX layer's files: opening with share modes, read-ahead, write-behind, and what the kernel
// copy may ask of them.
//
// - An output that the run's delete could not remove, though nothing held it (a bind mount's, one in a
//   folder the user may not change), is emptied by its first open (empty_at_first_open): each run
//   builds it afresh, where KERNEL32 would leave its bytes. An append-only file keeps them.
// - No open waits for a FIFO's other end: a FIFO with no reader does not open for writing, and one
//   with no writer reads as empty at once. Only a lease (Samba's oplocks, an NFS delegation) is
//   waited for, as Windows waits for an oplock's break.
// - A regular file opened for reading alone is read ahead in SYSTEM_CALL_SIZE calls. On a file system
//   whose sizes are true (ext4, XFS, btrfs, tmpfs...: sizes_are_true), a short read that reaches the
//   size the open found is its end, so the ReadFile after it gives 0 bytes without asking the system
//   again; anywhere else, and on any other file system (FUSE, NFS, /proc), only a read that gives
//   nothing is (ends_source).
// - A FIFO or pipe opened for reading waits for its writers, as ReadFile on a Windows pipe does, and
//   ends when the last of them closes it. One opened for writing, a terminal or another device waits
//   for its reader; a position on it is where its reader takes the bytes, so moving to its end is
//   no failure.
// - A regular file opened for writing without sharing is written behind: once moved to its end,
//   WriteFile gathers up to SYSTEM_CALL_SIZE bytes and writes them through an O_APPEND descriptor,
//   so that each system write lands at the end the file has at that moment, after whatever another
//   program appended meanwhile, and never past the end of a file that another truncated. CloseHandle
//   writes the rest. A failed or short system write makes that WriteFile (or the close) fail and
//   every later one on the handle, and nothing more is written: the file holds the bytes the
//   system took, as it would without the gathering.
#include "posix/files.h"
#include "posix/io.h"
#include "posix/share.h"
#include "posix/storage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <new>
#include <poll.h>
#include <sys/stat.h>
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

// Whether a file system's sizes are true: what it stores, read as it is stored, with no read short
// before the end. Elsewhere a file may give less than asked before its end (FUSE, NFS, CIFS, 9p) or
// hold more than its size says (/proc, /sys, a FUSE file system's own files), and an overlay may lie
// over any of them, so only a read of nothing ends a file there (reaches_end).
bool sizes_are_true(unsigned long magic) {
    switch (magic) {
    case EXT4_SUPER_MAGIC: // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC: // the kernel's driver; exfat-fuse is FUSE
    case ISOFS_SUPER_MAGIC:
    case SQUASHFS_MAGIC:
    case EROFS_SUPER_MAGIC_V1:
    case UDF_SUPER_MAGIC: return true;
    default: return false;
    }
}

// What sizes_are_true said of each device met so far: a device's file system does not change within a
// run, so fstatfs is asked once a device, not once a file.
struct device_sizes {
    dev_t device;
    bool true_sizes;
};
device_sizes devices_met[8];
std::size_t devices_known = 0;

bool sizes_true_on(int descriptor, dev_t device) {
    for (std::size_t index = 0; index < devices_known; ++index) {
        if (devices_met[index].device == device)
            return devices_met[index].true_sizes;
    }
    struct statfs system {};
    bool true_sizes = fstatfs(descriptor, &system) == 0 && sizes_are_true(static_cast<unsigned long>(system.f_type));
    if (devices_known < sizeof devices_met / sizeof devices_met[0])
        devices_met[devices_known++] = {device, true_sizes};
    return true_sizes;
}

// A read-ahead or write-behind buffer: one given back by a closed handle, else a new one.
unsigned char *take_buffer() {
    void *buffer = take_spare(SYSTEM_CALL_SIZE);
    // Page-aligned: the system copies whole pages into and out of it, which is markedly faster.
    return static_cast<unsigned char *>(buffer != nullptr ? buffer : std::aligned_alloc(4096, SYSTEM_CALL_SIZE));
}

// The record of a file or standard handle; null for anything else.
file_record *file_of(HANDLE handle) {
    handle_record *record = record_of(handle);
    return record == nullptr || record->kind == handle_kind::search ? nullptr : static_cast<file_record *>(record);
}

// Makes the descriptor of a file written behind append, or stop appending (for the kernel copy, which
// refuses an O_APPEND output, and for a write at a position of its own).
bool set_appending(file_record *file, bool appends) {
    if (file->descriptor_appends == appends)
        return true;
    // F_SETFL takes the status flags only; an output's descriptor keeps the O_NONBLOCK of its open.
    if (fcntl(file->descriptor, F_SETFL, O_NONBLOCK | (appends ? O_APPEND : 0)) != 0)
        return false;
    file->descriptor_appends = appends;
    return true;
}

// Writes bytes at the end of a written-behind file; a failed or short write fails the handle.
bool append_bytes(file_record *file, const unsigned char *bytes, std::size_t size) {
    if (!set_appending(file, true) || write_taken(file->descriptor, bytes, size, false) != size) {
        file->failed = true;
        return false;
    }
    return true;
}

// Writes out what a written-behind file holds, at its end; after a failure nothing more is written.
bool write_pending(file_record *file) {
    if (file->failed)
        return false;
    if (file->count == 0)
        return true;
    if (!append_bytes(file, file->buffer, file->count))
        return false;
    file->count = 0;
    return true;
}

// Ends the buffering of a file before a call that needs the descriptor itself, which is then
// where the handle's position is; false when pending bytes could not be written.
bool stop_buffering(file_record *file) {
    if (file->mode == buffering::none)
        return true;
    off_t position = file->position;
    int whence = SEEK_SET;
    if (file->mode == buffering::read_ahead) {
        position -= static_cast<off_t>(file->count - file->start);
    } else if (!write_pending(file) || !set_appending(file, false)) {
        return false;
    } else if (file->appending) {
        position = 0;
        whence = SEEK_END;
    }
    give_back(file->buffer);
    file->buffer = nullptr;
    file->mode = buffering::none;
    return lseek(file->descriptor, position, whence) >= 0;
}

// Whether a read that left a file read ahead at position found its end (ends_source).
bool reaches_end(const file_record *file, off_t position, std::size_t got, std::size_t asked) {
    return got == 0 || (got < asked && file->sizes_true && file->size > 0 && position >= file->size);
}

// ReadFile on a file read ahead: hands out held bytes, refilling with one large read.
BOOL read_ahead(file_record *file, unsigned char *buffer, DWORD size, LPDWORD size_read) {
    if (file->start == file->count && !file->at_end) {
        if (file->buffer == nullptr)
            file->buffer = take_buffer();
        if (file->buffer == nullptr || size >= SYSTEM_CALL_SIZE) {
            // No room to read ahead into, or no need: read straight into the caller's buffer.
            ssize_t got = read_once(file->descriptor, buffer, size);
            if (got < 0)
                return FALSE;
            file->position += got;
            file->at_end = reaches_end(file, file->position, static_cast<std::size_t>(got), size);
            if (size_read != nullptr)
                *size_read = static_cast<DWORD>(got);
            return TRUE;
        }
        ssize_t got = read_once(file->descriptor, file->buffer, SYSTEM_CALL_SIZE);
        if (got < 0)
            return FALSE;
        file->position += got;
        file->start = 0;
        file->count = static_cast<std::size_t>(got);
        file->at_end = reaches_end(file, file->position, file->count, SYSTEM_CALL_SIZE);
    }
    std::size_t held = file->count - file->start;
    std::size_t given = held < size ? held : size;
    if (given == 0)
        return TRUE; // the end, found by a short read or by the kernel copy, which takes no buffer
    std::memcpy(buffer, file->buffer + file->start, given);
    file->start += given;
    if (size_read != nullptr)
        *size_read = static_cast<DWORD>(given);
    return TRUE;
}

// WriteFile on a file written behind and moved to its end: gathers the bytes, writing out the
// gathered ones when full.
BOOL write_behind(file_record *file, const unsigned char *bytes, DWORD size, LPDWORD size_written) {
    if (file->failed)
        return FALSE;
    if (file->buffer == nullptr)
        file->buffer = take_buffer();
    if (file->buffer == nullptr || file->count + size > SYSTEM_CALL_SIZE) {
        if (!write_pending(file))
            return FALSE;
    }
    if (file->buffer == nullptr || size > SYSTEM_CALL_SIZE) {
        if (!append_bytes(file, bytes, size))
            return FALSE;
    } else {
        std::memcpy(file->buffer + file->count, bytes, size);
        file->count += size;
    }
    if (size_written != nullptr)
        *size_written = size;
    return TRUE;
}

// The end of a file written behind and moved there, counting the bytes it holds, as Windows reports
// it once they are written.
bool report_end(file_record *file, PLARGE_INTEGER position) {
    struct stat status {};
    if (!write_pending(file) || fstat(file->descriptor, &status) != 0)
        return false;
    position->QuadPart = status.st_size;
    return true;
}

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

// CreateFileA's first job: opens name as asked and vets the descriptor against the share rules and
// what it may be; gives it, with the file's status, or -1.
int open_vetted(LPCSTR name, DWORD access, DWORD share, DWORD disposition, struct stat *status) {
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
    // Unshared, each write goes to the end (files.cpp's head).
    if (writing && share == 0)
        flags |= O_APPEND;

    int descriptor = open_without_waiting(name, flags);
    if (descriptor < 0)
        return -1;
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

// CreateFileA's second job: the record of an open descriptor, buffered as its file and request allow.
file_record *record_for(int descriptor, const struct stat &status, DWORD access, DWORD share) {
    // From malloc, as every block of the layer: the program needs no C++ library at run time.
    void *storage = std::malloc(sizeof(file_record));
    if (storage == nullptr)
        return nullptr;
    auto *file = new (storage) file_record{{handle_kind::file}, descriptor};
    if (!S_ISREG(status.st_mode))
        return file;
    note_held(&file->shares, status, access, share);
    file->held = true;
    if ((access & GENERIC_WRITE) == 0) {
        file->mode = buffering::read_ahead;
        file->size = status.st_size;
        file->sizes_true = sizes_true_on(descriptor, status.st_dev);
    } else if (share == 0) {
        file->mode = buffering::write_behind;
        file->descriptor_appends = true;
    }
    return file;
}

} // namespace

void empty_at_first_open(const struct stat &file) {
    undeleted = {true, file.st_dev, file.st_ino};
}

int descriptor_of(HANDLE handle) {
    const file_record *file = file_of(handle);
    return file == nullptr ? -1 : file->descriptor;
}

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                          HANDLE) {
    struct stat status {};
    int descriptor = open_vetted(name, access, share, disposition, &status);
    if (descriptor < 0)
        return INVALID_HANDLE_VALUE;
    file_record *file = record_for(descriptor, status, access, share);
    if (file == nullptr) {
        close(descriptor);
        return INVALID_HANDLE_VALUE;
    }
    return handle_of(file);
}

BOOL WINAPI SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, PLARGE_INTEGER position, DWORD method) {
    file_record *file = file_of(handle);
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    if (file == nullptr || method > FILE_END)
        return FALSE;
    if (file->mode == buffering::write_behind && distance.QuadPart == 0 && method != FILE_BEGIN) {
        // Moved to the end, a handle written behind stays there: every later write lands at the end.
        if (method == FILE_END)
            file->appending = true;
        if (position == nullptr)
            return TRUE;
        if (!file->appending) {
            position->QuadPart = file->position;
            return TRUE;
        }
        return report_end(file, position) ? TRUE : FALSE;
    }
    if (!stop_buffering(file))
        return FALSE;
    off_t reached = lseek(file->descriptor, static_cast<off_t>(distance.QuadPart), whence);
    if (reached < 0 && errno == ESPIPE && distance.QuadPart == 0 && method != FILE_BEGIN)
        reached = 0; // a pipe, FIFO or terminal: its end is where its reader takes the next bytes
    if (reached < 0)
        return FALSE;
    if (position != nullptr)
        position->QuadPart = reached;
    return TRUE;
}

BOOL WINAPI ReadFile(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD size_read, LPOVERLAPPED) {
    file_record *file = file_of(handle);
    if (size_read != nullptr)
        *size_read = 0;
    if (file == nullptr)
        return FALSE;
    if (file->mode == buffering::read_ahead)
        return read_ahead(file, static_cast<unsigned char *>(buffer), size, size_read);
    if (!stop_buffering(file))
        return FALSE;
    ssize_t got = read_once(file->descriptor, buffer, size);
    if (got < 0)
        return FALSE;
    if (size_read != nullptr)
        *size_read = static_cast<DWORD>(got);
    return TRUE;
}

BOOL WINAPI WriteFile(HANDLE handle, LPCVOID buffer, DWORD size, LPDWORD size_written, LPOVERLAPPED) {
    file_record *file = file_of(handle);
    if (size_written != nullptr)
        *size_written = 0;
    if (file == nullptr)
        return FALSE;
    if (file->mode == buffering::write_behind && file->appending)
        return write_behind(file, static_cast<const unsigned char *>(buffer), size, size_written);
    if (!stop_buffering(file))
        return FALSE;
    // A standard handle may be non-blocking because another program set it so: wait for it.
    std::size_t done = write_taken(file->descriptor, buffer, size, file->kind == handle_kind::standard);
    if (size_written != nullptr)
        *size_written = static_cast<DWORD>(done);
    return done == size ? TRUE : FALSE;
}

BOOL WINAPI CloseHandle(HANDLE handle) {
    file_record *file = file_of(handle);
    if (file == nullptr)
        return FALSE;
    bool written = file->mode != buffering::write_behind || write_pending(file);
    if (file->held)
        let_go(&file->shares, file->descriptor);
    give_back(file->buffer);
    file->buffer = nullptr;
    bool closed = close(file->descriptor) == 0 && written;
    if (file->kind == handle_kind::file)
        std::free(file); // nothing to destroy: a file_record holds only plain values
    else
        file->descriptor = -1;
    return closed ? TRUE : FALSE;
}

bool ends_source(HANDLE source, off_t moved, std::size_t got, std::size_t asked) {
    const file_record *file = file_of(source);
    return reaches_end(file, file->position + moved, got, asked);
}

off_t unread_since_open(HANDLE source) {
    const file_record *file = file_of(source);
    if (file == nullptr || file->mode != buffering::read_ahead || file->start != file->count || file->at_end)
        return -1;
    return file->size - file->position;
}

bool ready_for_kernel_copy(HANDLE output) {
    file_record *file = file_of(output);
    return file != nullptr && file->mode == buffering::write_behind && file->appending && write_pending(file) &&
           set_appending(file, false);
}

void note_kernel_move(HANDLE source, off_t moved, bool ended) {
    file_record *from = file_of(source);
    from->position += moved;
    from->at_end = from->at_end || ended;
}

void fail_output(HANDLE output) {
    file_of(output)->failed = true;
}
