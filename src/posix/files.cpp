// The POSIX layer's files: CreateFileA, ReadFile, WriteFile, SetFilePointerEx and CloseHandle over
// the records of files and standard handles.
//
// A regular source is read ahead, an unshared regular output written behind (buffering.cpp); a call
// that needs the descriptor itself stops that first. A write to a pipe, FIFO, terminal or device
// waits for its reader; a position on it is where its reader takes the bytes, so moving to its end
// is no failure.
#include "posix/files.h"

#include "posix/buffering.h"
#include "posix/io.h"
#include "posix/opening.h"
#include "posix/share.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The record of a file or standard handle; null for anything else.
file_record *file_of(HANDLE handle) {
    handle_record *record = record_of(handle);
    return record == nullptr || record->kind == handle_kind::search ? nullptr : static_cast<file_record *>(record);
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
        start_read_ahead(&file->ahead, status.st_size, file_system_of(descriptor, status.st_dev));
    } else if (share == 0) {
        file->mode = buffering::write_behind;
        start_write_behind(&file->behind);
    }
    return file;
}

// Ends the buffering of a file before a call that needs the descriptor itself, which is then
// where the handle's position is; false when pending bytes could not be written.
bool stop_buffering(file_record *file) {
    off_t position = 0;
    int whence = SEEK_SET;
    if (file->mode == buffering::none)
        return true;
    if (file->mode == buffering::read_ahead)
        position = stop_read_ahead(&file->ahead);
    else if (!stop_write_behind(&file->behind, file->descriptor))
        return false;
    else if (file->behind.at_end)
        whence = SEEK_END;
    file->mode = buffering::none;
    return lseek(file->descriptor, position, whence) >= 0;
}

} // namespace

int descriptor_of(HANDLE handle) {
    const file_record *file = file_of(handle);
    return file == nullptr ? -1 : file->descriptor;
}

read_ahead *read_ahead_of(HANDLE source) {
    file_record *file = file_of(source);
    return file == nullptr || file->mode != buffering::read_ahead ? nullptr : &file->ahead;
}

write_behind *write_behind_of(HANDLE output) {
    file_record *file = file_of(output);
    return file == nullptr || file->mode != buffering::write_behind ? nullptr : &file->behind;
}

unsigned long file_system_of_file(HANDLE handle) {
    const file_record *file = file_of(handle);
    return file == nullptr || !file->held ? 0 : file_system_of(file->descriptor, file->shares.device);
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
    if (file->mode == buffering::write_behind && distance.QuadPart == 0 && method != FILE_BEGIN)
        return move_written_behind(&file->behind, file->descriptor, method == FILE_END, position);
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
        return read_ahead_into(&file->ahead, file->descriptor, static_cast<unsigned char *>(buffer), size, size_read);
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
    if (file->mode == buffering::write_behind && file->behind.at_end)
        return write_behind_from(&file->behind, file->descriptor, static_cast<const unsigned char *>(buffer), size,
                                 size_written);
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
    bool written = true;
    if (file->mode == buffering::read_ahead)
        finish_read_ahead(&file->ahead);
    else if (file->mode == buffering::write_behind)
        written = finish_write_behind(&file->behind, file->descriptor);
    if (file->held)
        let_go(&file->shares, file->descriptor);
    bool closed = close(file->descriptor) == 0 && written;
    if (file->kind == handle_kind::file)
        std::free(file); // nothing to destroy: a file_record holds only plain values
    else
        file->descriptor = -1;
    return closed ? TRUE : FALSE;
}
