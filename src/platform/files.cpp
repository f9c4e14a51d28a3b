// The POSIX layer's files: opening with share modes, read-ahead, write-behind, the kernel copy, removal.
//
// - A regular file opened for reading alone is read ahead in SYSTEM_CALL_SIZE calls; a short
//   read is its end, so the ReadFile after it gives 0 bytes without asking the system again.
// - A regular file opened for writing without sharing is written behind: WriteFile gathers
//   up to SYSTEM_CALL_SIZE bytes and writes them with pwrite at the end, which the handle
//   tracks, so positioning to the end needs no system call while the lock keeps others
//   out. CloseHandle writes the rest. A failed or short system write makes that WriteFile
//   (or the close) fail and every later one on the handle, and nothing more is written:
//   the file holds the bytes the system took, as it would without the gathering.
// - copy_in_kernel moves a regular source that nothing has been read from to such an output
//   with copy_file_range or splice, at the tracked end; whatever it leaves, the caller's reads copy.
#include "posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// Below this size a source goes through the copy buffers, where one read and one write cost less
// than one kernel copy: measured on tmpfs and ext4, the two cross between 3 KiB and 4,000 bytes.
constexpr off_t KERNEL_COPY_MINIMUM = 3584;

// From this size up, a source whose output is on a file system without a copy of its own (ext4,
// tmpfs) is spliced through a pipe of SPLICE_PIPE_SIZE, made for it: a few large moves cost less than
// copy_file_range's many of 64 KiB, about 4 % of a 256 MiB copy on either. Elsewhere
// copy_file_range may share the blocks instead of copying them (btrfs, XFS) or copy on the server.
constexpr off_t SPLICE_MINIMUM = off_t{1} << 20;
constexpr int SPLICE_PIPE_SIZE = 1 << 20;

// A read-ahead or write-behind buffer: one given back by a closed handle, else a new one.
unsigned char *take_buffer() {
    void *buffer = take_spare(SYSTEM_CALL_SIZE);
    // Page-aligned: the system copies whole pages into and out of it, which is markedly faster.
    return static_cast<unsigned char *>(buffer != nullptr ? buffer : std::aligned_alloc(4096, SYSTEM_CALL_SIZE));
}

file_record *file_of(HANDLE handle) {
    return descriptor_of(handle) < 0 ? nullptr : static_cast<file_record *>(handle);
}

// Takes the lock that stands for a share mode; false when another open's lock conflicts.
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

// True when another open holds a lock on the file: Windows refuses to delete a file in use.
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

// Writes all of bytes at offset; false when the system fails or takes fewer.
bool write_at(int descriptor, const unsigned char *bytes, std::size_t size, off_t offset) {
    while (size > 0) {
        ssize_t put = pwrite(descriptor, bytes, size, offset);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        bytes += put;
        size -= static_cast<std::size_t>(put);
        offset += put;
    }
    return true;
}

// Writes out what a written-behind file holds; after a failure nothing more is written.
bool write_pending(file_record *file) {
    if (file->failed)
        return false;
    if (file->count == 0)
        return true;
    if (!write_at(file->descriptor, file->buffer, file->count, file->position - static_cast<off_t>(file->count))) {
        file->failed = true;
        return false;
    }
    file->count = 0;
    return true;
}

// Ends the buffering of a file before a call that needs the descriptor itself, which is then
// where the handle's position is; false when pending bytes could not be written.
bool stop_buffering(file_record *file) {
    if (file->mode == buffering::none)
        return true;
    off_t position = file->position;
    if (file->mode == buffering::read_ahead) {
        position -= static_cast<off_t>(file->count - file->start);
    } else if (!write_pending(file)) {
        return false;
    }
    give_back(file->buffer);
    file->buffer = nullptr;
    file->mode = buffering::none;
    return lseek(file->descriptor, position, SEEK_SET) >= 0;
}

bool wait_until_writable(int descriptor) {
    pollfd watch{descriptor, POLLOUT, 0};
    for (;;) {
        int ready = poll(&watch, 1, -1);
        if (ready > 0)
            return (watch.revents & (POLLERR | POLLNVAL)) == 0;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

ssize_t read_once(int descriptor, void *buffer, std::size_t size) {
    ssize_t got;
    do
        got = read(descriptor, buffer, size);
    while (got < 0 && errno == EINTR);
    return got;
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
            file->at_end = static_cast<std::size_t>(got) < size;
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
        file->at_end = file->count < SYSTEM_CALL_SIZE;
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

// WriteFile on a file written behind: gathers the bytes, writing out the gathered ones when full.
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
        if (!write_at(file->descriptor, bytes, size, file->position)) {
            file->failed = true;
            return FALSE;
        }
    } else {
        std::memcpy(file->buffer + file->count, bytes, size);
        file->count += size;
    }
    file->position += size;
    if (size_written != nullptr)
        *size_written = size;
    return TRUE;
}

} // namespace

int descriptor_of(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return -1;
    auto *file = static_cast<file_record *>(handle);
    return file->kind == handle_kind::search ? -1 : file->descriptor;
}

BOOL WINAPI DeleteFileA(LPCSTR name) {
    struct stat status {};
    if (lstat(name, &status) != 0)
        return FALSE;
    // Only files and links go: never a directory, nor a device node standing for a device.
    if (S_ISDIR(status.st_mode) || S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        return FALSE;
    if (S_ISREG(status.st_mode) && in_use(name))
        return FALSE;
    return unlink(name) == 0 ? TRUE : FALSE;
}

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                          HANDLE) {
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK; // no open waits for a FIFO's other end
    bool reading = (access & GENERIC_READ) != 0;
    bool writing = (access & GENERIC_WRITE) != 0;
    if (reading && writing)
        flags |= O_RDWR;
    else if (writing)
        flags |= O_WRONLY;
    else if (reading)
        flags |= O_RDONLY;
    else
        return INVALID_HANDLE_VALUE;
    switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    default: return INVALID_HANDLE_VALUE;
    }

    int descriptor = open(name, flags, 0666);
    if (descriptor < 0)
        return INVALID_HANDLE_VALUE;
    // The lock first: the size taken after it is the end, which no other run can move while it holds.
    struct stat status {};
    bool usable = lock_for_share(descriptor, share) && fstat(descriptor, &status) == 0 && !S_ISDIR(status.st_mode);
    // A device or socket read as a file may never end (/dev/zero) or never answer.
    if (usable && !writing)
        usable = S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode);
    if (!usable || !allowed_by_standard_handles(status, share)) {
        close(descriptor);
        return INVALID_HANDLE_VALUE;
    }
    auto *file = static_cast<file_record *>(std::malloc(sizeof(file_record)));
    if (file == nullptr) {
        close(descriptor);
        return INVALID_HANDLE_VALUE;
    }
    *file = {handle_kind::file, descriptor, buffering::none, nullptr, 0, 0, 0, 0, false, false};
    if (S_ISREG(status.st_mode) && !writing) {
        file->mode = buffering::read_ahead;
        file->size = status.st_size;
    } else if (S_ISREG(status.st_mode) && share == 0) {
        file->mode = buffering::write_behind;
        file->position = status.st_size;
    }
    return file;
}

BOOL WINAPI SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, PLARGE_INTEGER position, DWORD method) {
    file_record *file = file_of(handle);
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    if (file == nullptr || method > FILE_END)
        return FALSE;
    if (file->mode == buffering::write_behind && distance.QuadPart == 0 && method != FILE_BEGIN) {
        if (position != nullptr)
            position->QuadPart = file->position; // the end: only this handle writes the file
        return TRUE;
    }
    if (!stop_buffering(file))
        return FALSE;
    off_t reached = lseek(file->descriptor, static_cast<off_t>(distance.QuadPart), whence);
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
    if (file->mode == buffering::write_behind)
        return write_behind(file, static_cast<const unsigned char *>(buffer), size, size_written);
    if (!stop_buffering(file))
        return FALSE;
    // A standard handle may be non-blocking because another program set it so: wait for it.
    bool may_wait = file->kind == handle_kind::standard;
    auto bytes = static_cast<const char *>(buffer);
    DWORD done = 0;
    while (done < size) {
        ssize_t put = write(file->descriptor, bytes + done, size - done);
        if (put > 0) {
            done += static_cast<DWORD>(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno == EAGAIN && may_wait && wait_until_writable(file->descriptor))
            continue;
        break;
    }
    if (size_written != nullptr)
        *size_written = done;
    return done == size ? TRUE : FALSE;
}

BOOL WINAPI CloseHandle(HANDLE handle) {
    file_record *file = file_of(handle);
    if (file == nullptr)
        return FALSE;
    bool written = file->mode != buffering::write_behind || write_pending(file);
    give_back(file->buffer);
    file->buffer = nullptr;
    bool closed = close(file->descriptor) == 0 && written;
    if (file->kind == handle_kind::file)
        std::free(file);
    else
        file->descriptor = -1;
    return closed ? TRUE : FALSE;
}

namespace {

bool splices_into(const file_record *output) {
    struct statfs system {};
    return fstatfs(output->descriptor, &system) == 0 &&
           (system.f_type == EXT4_SUPER_MAGIC || system.f_type == TMPFS_MAGIC);
}

// Splices what is left of the size the source's open found, and one byte more, to the output's end
// through a pipe of its own, by the same rules as copy_in_kernel's copy_file_range. Every byte taken
// from the source goes on to the output or back to the source: when the output stops taking them,
// the source is put back after the last byte it took (or, should that fail, the output fails, so
// that no byte is ever written after a gap). Gives the bytes moved, or -1 when nothing was spliced.
LONGLONG splice_to_end(file_record *source, file_record *output, loff_t *end, off_t left) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        return -1;
    int room = fcntl(pipe_ends[1], F_SETPIPE_SZ, SPLICE_PIPE_SIZE);
    if (room <= 0)
        room = fcntl(pipe_ends[1], F_GETPIPE_SZ); // the default size serves
    LONGLONG moved = room > 0 ? 0 : -1;
    while (moved >= 0) {
        std::size_t want = std::min(static_cast<std::size_t>(room), static_cast<std::size_t>(left) + 1);
        ssize_t taken;
        do
            taken = splice(source->descriptor, nullptr, pipe_ends[1], nullptr, want, SPLICE_F_MOVE);
        while (taken < 0 && errno == EINTR);
        if (taken == 0 && left == 0)
            source->at_end = true; // the byte asked for beyond the end is not there
        if (taken <= 0) {
            if (taken < 0 && moved == 0)
                moved = -1; // refused: copy_file_range may do it
            break;          // or failed, or shrunk: the reads take the rest
        }
        ssize_t held = taken;
        while (held > 0) {
            ssize_t put =
                splice(pipe_ends[0], nullptr, output->descriptor, end, static_cast<std::size_t>(held), SPLICE_F_MOVE);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                break;
            held -= put;
            moved += put;
        }
        if (held > 0) {
            if (lseek(source->descriptor, -held, SEEK_CUR) < 0)
                output->failed = true;
            break; // the output stopped; the bytes still in the pipe go with it
        }
        left -= taken;
        if (left == 0 && static_cast<std::size_t>(taken) < want) {
            source->at_end = true; // short of the byte asked for beyond the end
            break;
        }
        if (left < 0)
            break; // grown since the open
    }
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    return moved;
}

// The same with copy_file_range, which a file system may do without moving the bytes at all.
LONGLONG copy_range_to_end(file_record *source, file_record *output, loff_t *end, off_t left) {
    LONGLONG moved = 0;
    for (;;) {
        ssize_t got = copy_file_range(source->descriptor, nullptr, output->descriptor, end,
                                      static_cast<std::size_t>(left) + 1, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return moved; // refused, failed, or shrunk since the open: the reads take what is left
        moved += got;
        left -= got;
        if (left == 0) {
            source->at_end = true; // short of the byte asked for beyond the end
            return moved;
        }
        if (left < 0)
            return moved; // grown since the open
    }
}

} // namespace

// Moves the bytes the source's open found to the output's tracked end, inside the kernel. Each call
// asks for one byte more than is left of that size, so that a call short by that byte shows the
// end as a short read does, and the source then reads as ended. Anything else is left to the
// reads, which take it by their own rules: bytes added since the open, the end of a file that
// shrank, all of a file the kernel will not copy (across file systems, a system without
// copy_file_range), the rest of one it stops copying (a full file system, the file-size limit: the
// reads' own writes then fail at the same byte).
LONGLONG copy_in_kernel(HANDLE source_handle, HANDLE output_handle) {
    file_record *source = file_of(source_handle);
    file_record *output = file_of(output_handle);
    if (source == nullptr || output == nullptr || source->mode != buffering::read_ahead ||
        output->mode != buffering::write_behind || source->start != source->count || source->at_end ||
        source->size - source->position < KERNEL_COPY_MINIMUM || !write_pending(output))
        return 0;
    loff_t end = output->position;
    off_t left = source->size - source->position;
    LONGLONG moved = -1;
    if (left >= SPLICE_MINIMUM && splices_into(output))
        moved = splice_to_end(source, output, &end, left);
    if (moved < 0)
        moved = copy_range_to_end(source, output, &end, left);
    output->position = end;
    source->position += moved;
    return moved;
}
