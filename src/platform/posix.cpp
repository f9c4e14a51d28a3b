// The POSIX layer: KERNEL32's directory, file, console and process operations over Linux system calls.
//
// Where it differs from Windows:
// - Names are kept as given: the run never changes directory, so a relative name
//   stays valid however long the current directory's own path is.
// - Share modes are open-file-description locks (F_OFD_SETLK, whole file, never
//   waiting): share 0 takes an exclusive lock, FILE_SHARE_READ a shared one, and an
//   open whose lock conflicts fails as a sharing violation does. The inherited
//   standard handles take no lock and are checked by what file they are.
// - A search lists the matches of one directory sorted by byte value.
// - A regular file opened for reading alone is read ahead in SYSTEM_CALL_SIZE calls; a short
//   read is its end, so the ReadFile after it gives 0 bytes without asking the system again.
// - A regular file opened for writing without sharing is written behind: WriteFile gathers
//   up to SYSTEM_CALL_SIZE bytes and writes them with pwrite at the end, which the handle
//   tracks, so positioning to the end needs no system call while the lock keeps others
//   out. CloseHandle writes the rest. A failed or short system write makes that WriteFile
//   (or the close) fail and every later one on the handle, and nothing more is written:
//   the file holds the bytes the system took, as it would without the gathering.
#include "platform.h"
#include "wildcard.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define APPEND_CHECK_LEAKS_AT_EXIT
#endif
#endif

namespace {

enum class handle_kind { file, standard, search };

// The size of a read-ahead or write-behind buffer: above the size of one copy buffer, so the
// system is called once for many of them. One pool of spare buffers serves both.
constexpr std::size_t SYSTEM_CALL_SIZE = std::size_t{128} * 1024;

enum class buffering { none, read_ahead, write_behind };

struct file_record {
    handle_kind kind;
    int descriptor;
    buffering mode;
    unsigned char *buffer; // obtained at the first call that needs it
    std::size_t start;     // read ahead: the first byte not yet handed out
    std::size_t count;     // read ahead: bytes held; write behind: bytes pending
    off_t position;        // write behind: where the pending bytes go, the end of the file
    bool at_end;           // read ahead: a short read found the end of the file
    bool failed;           // write behind: a system write failed; nothing more is written
};

// One match of a search: where its name starts in the search's names, and what it is.
struct search_entry {
    std::size_t offset;
    DWORD attributes;
};

// The matches of one search, gathered and sorted when it opens.
struct search_record {
    handle_kind kind;
    char *names;           // every matched name, each with its NUL
    search_entry *entries; // in byte order of their names once the search is open
    std::size_t count;
    std::size_t next;
    std::size_t names_size;   // bytes of names in use
    std::size_t names_room;   // bytes obtained for names
    std::size_t entries_room; // entries obtained
};

file_record standard_handles[3] = {
    {handle_kind::standard, STDIN_FILENO, buffering::none, nullptr, 0, 0, 0, false, false},
    {handle_kind::standard, STDOUT_FILENO, buffering::none, nullptr, 0, 0, 0, false, false},
    {handle_kind::standard, STDERR_FILENO, buffering::none, nullptr, 0, 0, 0, false, false},
};

// Buffers of closed handles, kept for the next opens: a run opens a source and an output per match.
unsigned char *spare_buffers[2];

unsigned char *take_buffer() {
    for (unsigned char *&spare : spare_buffers) {
        if (spare != nullptr) {
            unsigned char *buffer = spare;
            spare = nullptr;
            return buffer;
        }
    }
    // Page-aligned: the system copies whole pages into and out of it, which is markedly faster.
    return static_cast<unsigned char *>(std::aligned_alloc(4096, SYSTEM_CALL_SIZE));
}

void give_back_buffer(unsigned char *buffer) {
    if (buffer == nullptr)
        return;
    for (unsigned char *&spare : spare_buffers) {
        if (spare == nullptr) {
            spare = buffer;
            return;
        }
    }
    std::free(buffer);
}

int descriptor_of(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return -1;
    auto *file = static_cast<file_record *>(handle);
    return file->kind == handle_kind::search ? -1 : file->descriptor;
}

DWORD attributes_of(const struct stat &status) {
    return S_ISDIR(status.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

// A directory, also one reached through a symbolic link, is a directory.
DWORD lookup_attributes(int directory, const char *name, unsigned char type) {
    struct stat status {};
    if (type == DT_DIR)
        return FILE_ATTRIBUTE_DIRECTORY;
    if (type == DT_LNK || type == DT_UNKNOWN) {
        if (fstatat(directory, name, &status, 0) == 0)
            return attributes_of(status);
        return FILE_ATTRIBUTE_NORMAL; // dangling or looping: still handed to the copy
    }
    return FILE_ATTRIBUTE_NORMAL;
}

void free_search(search_record *search) {
    std::free(search->names);
    std::free(search->entries);
    std::free(search);
}

// Adds one name to the search; false when storage runs out.
bool add_match(search_record *search, const char *name, DWORD attributes) {
    std::size_t length = std::strlen(name) + 1;
    if (search->names == nullptr || search->names_size + length > search->names_room) {
        std::size_t room = search->names_room * 2 + length + 4096;
        auto *names = static_cast<char *>(std::realloc(search->names, room));
        if (names == nullptr)
            return false;
        search->names = names;
        search->names_room = room;
    }
    if (search->count == search->entries_room) {
        std::size_t room = search->entries_room * 2 + 64;
        auto *entries = static_cast<search_entry *>(std::realloc(search->entries, room * sizeof(search_entry)));
        if (entries == nullptr)
            return false;
        search->entries = entries;
        search->entries_room = room;
    }
    std::memcpy(search->names + search->names_size, name, length);
    search->entries[search->count] = {search->names_size, attributes};
    ++search->count;
    search->names_size += length;
    return true;
}

// Puts the matches in byte order of their names.
void sort_search(search_record *search) {
    const char *names = search->names;
    std::sort(search->entries, search->entries + search->count,
              [names](const search_entry &left, const search_entry &right) {
                  return std::strcmp(names + left.offset, names + right.offset) < 0;
              });
}

// Gathers the names of directory that match mask.
bool list_matches(search_record *search, const char *directory_name, const char *mask) {
    int directory_fd = open(directory_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd < 0)
        return false;
    DIR *directory = fdopendir(directory_fd);
    if (directory == nullptr) {
        close(directory_fd);
        return false;
    }
    bool stored = true;
    // A read error ends the listing, as the end of the directory does.
    while (dirent *entry = readdir(directory)) {
        if (!wildcard_match(mask, entry->d_name))
            continue;
        DWORD attributes = lookup_attributes(directory_fd, entry->d_name, entry->d_type);
        if (!add_match(search, entry->d_name, attributes)) {
            stored = false;
            break;
        }
    }
    closedir(directory);
    sort_search(search);
    return stored;
}

// Looks up the one name of a mask without wildcards; a final symbolic link is not followed.
bool look_up_name(search_record *search, const char *pattern, const char *mask) {
    struct stat status {};
    if (fstatat(AT_FDCWD, pattern, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    DWORD attributes = attributes_of(status);
    if (S_ISLNK(status.st_mode) && stat(pattern, &status) == 0)
        attributes = attributes_of(status);
    return add_match(search, mask, attributes);
}

void fill_found(const search_record *search, LPWIN32_FIND_DATAA found) {
    const search_entry &entry = search->entries[search->next];
    const char *name = search->names + entry.offset;
    std::size_t length = std::strlen(name);
    if (length >= sizeof found->cFileName)
        length = sizeof found->cFileName - 1;
    *found = WIN32_FIND_DATAA{};
    found->dwFileAttributes = entry.attributes;
    std::memcpy(found->cFileName, name, length);
    found->cFileName[length] = '\0';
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

// What file each inherited standard handle is, taken once at start-up: the process never
// reopens them, and every open compares against them without asking the system again.
struct standard_file {
    bool open;
    bool writes;
    dev_t device;
    ino_t inode;
};
standard_file standard_files[3];

void note_standard_files() {
    for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
        struct stat held {};
        int mode = fcntl(standard, F_GETFL);
        if (mode >= 0 && fstat(standard, &held) == 0)
            standard_files[standard] = {true, (mode & O_ACCMODE) != O_RDONLY, held.st_dev, held.st_ino};
    }
}

// The standard handles are opens that took no lock; Windows weighs them like any other. So an open
// that does not share writing fails on a file that standard output writes to (a source appended to
// itself through a redirection would grow without end), and one that shares nothing on any of them.
bool allowed_by_standard_handles(const struct stat &file, DWORD share) {
    for (const standard_file &held : standard_files) {
        if (!held.open || held.device != file.st_dev || held.inode != file.st_ino)
            continue;
        if (share == 0 || (held.writes && (share & FILE_SHARE_WRITE) == 0))
            return false;
    }
    return true;
}

// Start-up: a broken pipe or an over-size file is a failed write, not the end of the process.
[[gnu::constructor]] void set_up_process() {
    (void)std::signal(SIGPIPE, SIG_IGN);
    (void)std::signal(SIGXFSZ, SIG_IGN);
    note_standard_files();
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
        position = lseek(file->descriptor, 0, SEEK_CUR) - static_cast<off_t>(file->count - file->start);
    } else if (!write_pending(file)) {
        return false;
    }
    give_back_buffer(file->buffer);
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
            file->at_end = static_cast<std::size_t>(got) < size;
            if (size_read != nullptr)
                *size_read = static_cast<DWORD>(got);
            return TRUE;
        }
        ssize_t got = read_once(file->descriptor, file->buffer, SYSTEM_CALL_SIZE);
        if (got < 0)
            return FALSE;
        file->start = 0;
        file->count = static_cast<std::size_t>(got);
        file->at_end = file->count < SYSTEM_CALL_SIZE;
    }
    std::size_t held = file->count - file->start;
    std::size_t given = held < size ? held : size;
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

HANDLE WINAPI FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA found) {
    const char *slash = std::strrchr(pattern, '/');
    const char *mask = slash != nullptr ? slash + 1 : pattern;
    if (*mask == '\0')
        return INVALID_HANDLE_VALUE;

    auto *search = static_cast<search_record *>(std::calloc(1, sizeof(search_record)));
    if (search == nullptr)
        return INVALID_HANDLE_VALUE;
    search->kind = handle_kind::search;

    bool listed;
    if (!has_wildcard(mask)) {
        listed = look_up_name(search, pattern, mask);
    } else if (slash == nullptr) {
        listed = list_matches(search, ".", mask);
    } else if (slash == pattern) {
        listed = list_matches(search, "/", mask);
    } else {
        auto directory_length = static_cast<std::size_t>(slash - pattern);
        auto *directory = static_cast<char *>(std::malloc(directory_length + 1));
        listed = directory != nullptr;
        if (listed) {
            std::memcpy(directory, pattern, directory_length);
            directory[directory_length] = '\0';
            listed = list_matches(search, directory, mask);
            std::free(directory);
        }
    }
    if (!listed || search->count == 0) {
        free_search(search);
        return INVALID_HANDLE_VALUE;
    }
    fill_found(search, found);
    return search;
}

BOOL WINAPI FindNextFileA(HANDLE handle, LPWIN32_FIND_DATAA found) {
    auto *search = static_cast<search_record *>(handle);
    if (search == nullptr || handle == INVALID_HANDLE_VALUE || search->kind != handle_kind::search)
        return FALSE;
    if (search->next + 1 >= search->count)
        return FALSE;
    ++search->next;
    fill_found(search, found);
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE handle) {
    auto *search = static_cast<search_record *>(handle);
    if (search == nullptr || handle == INVALID_HANDLE_VALUE || search->kind != handle_kind::search)
        return FALSE;
    free_search(search);
    return TRUE;
}

DWORD WINAPI GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR *file_part) {
    std::size_t length = std::strlen(name);
    if (length == 0 || length >= UINT32_MAX)
        return 0;
    if (length + 1 > size)
        return static_cast<DWORD>(length + 1);
    std::memcpy(buffer, name, length + 1);
    if (file_part != nullptr) {
        char *slash = std::strrchr(buffer, '/');
        char *last = slash != nullptr ? slash + 1 : buffer;
        *file_part = *last != '\0' ? last : nullptr;
    }
    return static_cast<DWORD>(length);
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
    *file = {handle_kind::file, descriptor, buffering::none, nullptr, 0, 0, 0, false, false};
    if (S_ISREG(status.st_mode) && !writing) {
        file->mode = buffering::read_ahead;
    } else if (S_ISREG(status.st_mode) && share == 0) {
        file->mode = buffering::write_behind;
        file->position = status.st_size;
    }
    return file;
}

BOOL WINAPI SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, PLARGE_INTEGER position, DWORD method) {
    int descriptor = descriptor_of(handle);
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    if (descriptor < 0 || method > FILE_END)
        return FALSE;
    auto *file = static_cast<file_record *>(handle);
    if (file->mode == buffering::write_behind && distance.QuadPart == 0 && method != FILE_BEGIN) {
        if (position != nullptr)
            position->QuadPart = file->position; // the end: only this handle writes the file
        return TRUE;
    }
    if (!stop_buffering(file))
        return FALSE;
    off_t reached = lseek(descriptor, static_cast<off_t>(distance.QuadPart), whence);
    if (reached < 0)
        return FALSE;
    if (position != nullptr)
        position->QuadPart = reached;
    return TRUE;
}

BOOL WINAPI ReadFile(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD size_read, LPOVERLAPPED) {
    int descriptor = descriptor_of(handle);
    if (size_read != nullptr)
        *size_read = 0;
    if (descriptor < 0)
        return FALSE;
    auto *file = static_cast<file_record *>(handle);
    if (file->mode == buffering::read_ahead)
        return read_ahead(file, static_cast<unsigned char *>(buffer), size, size_read);
    if (!stop_buffering(file))
        return FALSE;
    ssize_t got = read_once(descriptor, buffer, size);
    if (got < 0)
        return FALSE;
    if (size_read != nullptr)
        *size_read = static_cast<DWORD>(got);
    return TRUE;
}

BOOL WINAPI WriteFile(HANDLE handle, LPCVOID buffer, DWORD size, LPDWORD size_written, LPOVERLAPPED) {
    int descriptor = descriptor_of(handle);
    if (size_written != nullptr)
        *size_written = 0;
    if (descriptor < 0)
        return FALSE;
    auto *file = static_cast<file_record *>(handle);
    if (file->mode == buffering::write_behind)
        return write_behind(file, static_cast<const unsigned char *>(buffer), size, size_written);
    if (!stop_buffering(file))
        return FALSE;
    // A standard handle may be non-blocking because another program set it so: wait for it.
    bool may_wait = file->kind == handle_kind::standard;
    auto bytes = static_cast<const char *>(buffer);
    DWORD done = 0;
    while (done < size) {
        ssize_t put = write(descriptor, bytes + done, size - done);
        if (put > 0) {
            done += static_cast<DWORD>(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno == EAGAIN && may_wait && wait_until_writable(descriptor))
            continue;
        break;
    }
    if (size_written != nullptr)
        *size_written = done;
    return done == size ? TRUE : FALSE;
}

BOOL WINAPI CloseHandle(HANDLE handle) {
    int descriptor = descriptor_of(handle);
    if (descriptor < 0)
        return FALSE;
    auto *file = static_cast<file_record *>(handle);
    bool written = file->mode != buffering::write_behind || write_pending(file);
    give_back_buffer(file->buffer);
    file->buffer = nullptr;
    bool closed = close(descriptor) == 0 && written;
    if (file->kind == handle_kind::file)
        std::free(file);
    else
        file->descriptor = -1;
    return closed ? TRUE : FALSE;
}

HANDLE WINAPI GetProcessHeap() {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(1));
}

LPVOID WINAPI HeapAlloc(HANDLE, DWORD, SIZE_T size) {
    return std::malloc(size);
}

BOOL WINAPI HeapFree(HANDLE, DWORD, LPVOID block) {
    std::free(block);
    return TRUE;
}

HANDLE WINAPI GetStdHandle(DWORD which) {
    switch (which) {
    case STD_INPUT_HANDLE: return &standard_handles[0];
    case STD_OUTPUT_HANDLE: return &standard_handles[1];
    case STD_ERROR_HANDLE: return &standard_handles[2];
    default: return INVALID_HANDLE_VALUE;
    }
}

void WINAPI ExitProcess(UINT status) {
#ifdef APPEND_CHECK_LEAKS_AT_EXIT
    // _exit skips the leak check of an ordinary exit; by now every search and file is closed.
    (void)__lsan_do_recoverable_leak_check();
#endif
    _exit(static_cast<int>(status));
}
