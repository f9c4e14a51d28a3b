// The POSIX layer's files: opening with share modes, read-ahead, write-behind, and what the kernel
// copy may ask of them.
//
// - A regular file opened for reading alone is read ahead in SYSTEM_CALL_SIZE calls. A short read
//   that reaches the size the open found is its end, so the ReadFile after it gives 0 bytes without
//   asking the system again; anywhere else only a read that gives nothing is (ends_source).
// - A FIFO or pipe opened for reading waits for its writers, as ReadFile on a Windows pipe does, and
//   ends when the last of them closes it: only the open never waits.
// - A regular file opened for writing without sharing is written behind: WriteFile gathers
//   up to SYSTEM_CALL_SIZE bytes and writes them with pwrite at the end, which the handle
//   tracks, so positioning to the end needs no system call while the lock keeps others
//   out. CloseHandle writes the rest. A failed or short system write makes that WriteFile
//   (or the close) fail and every later one on the handle, and nothing more is written:
//   the file holds the bytes the system took, as it would without the gathering.
#include "posix/files.h"
#include "posix/io.h"
#include "posix/share.h"
#include "posix/storage.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

// Whether a read that left a file read ahead at position found its end (ends_source).
bool reaches_end(const file_record *file, off_t position, std::size_t got, std::size_t asked) {
    return got == 0 || (got < asked && file->size > 0 && position >= file->size);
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
    const file_record *file = file_of(handle);
    return file == nullptr ? -1 : file->descriptor;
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
    struct stat status {};
    bool usable = share_allows(descriptor, access, share, &status) && !S_ISDIR(status.st_mode);
    // A device or socket read as a file may never end (/dev/zero) or never answer.
    if (usable && !writing)
        usable = S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode);
    // A FIFO's reads wait for its writers; with none, the first read gives 0 at once.
    if (usable && !writing && S_ISFIFO(status.st_mode))
        usable = fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == 0; // F_SETFL takes the status flags only
    if (!usable) {
        close(descriptor);
        return INVALID_HANDLE_VALUE;
    }
    // From malloc, as every block of the layer: the program needs no C++ library at run time.
    void *storage = std::malloc(sizeof(file_record));
    if (storage == nullptr) {
        close(descriptor);
        return INVALID_HANDLE_VALUE;
    }
    auto *file = new (storage) file_record{{handle_kind::file}, descriptor};
    if (S_ISREG(status.st_mode) && !writing) {
        file->mode = buffering::read_ahead;
        file->size = status.st_size;
    } else if (S_ISREG(status.st_mode) && share == 0) {
        file->mode = buffering::write_behind;
        file->position = status.st_size;
    }
    return handle_of(file);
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

bool end_after_pending(HANDLE output, off_t *end) {
    file_record *file = file_of(output);
    if (file == nullptr || file->mode != buffering::write_behind || !write_pending(file))
        return false;
    *end = file->position;
    return true;
}

void note_kernel_move(HANDLE source, HANDLE output, off_t moved, off_t end, bool ended) {
    file_record *from = file_of(source);
    from->position += moved;
    from->at_end = from->at_end || ended;
    file_of(output)->position = end;
}

void fail_output(HANDLE output) {
    file_of(output)->failed = true;
}
