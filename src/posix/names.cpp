// The POSIX layer's name operations: GetFullPathNameA and DeleteFileA, which refuses a file in use.
#include "posix/names.h"

#include "platform.h"
#include "posix/share.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char *last_component(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

DWORD WINAPI GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR *file_part) {
    std::size_t length = std::strlen(name);
    if (length == 0 || length >= UINT32_MAX)
        return 0;
    if (length + 1 > size)
        return static_cast<DWORD>(length + 1);
    std::memcpy(buffer, name, length + 1);
    if (file_part != nullptr) {
        char *last = buffer + (last_component(buffer) - buffer);
        *file_part = *last != '\0' ? last : nullptr;
    }
    return static_cast<DWORD>(length);
}

namespace {

// Whether the handles that hold a regular file let it be deleted. It is opened only to look: for
// reading, or where this process may not read it, as a path alone, which shows no locks.
bool free_to_delete(const char *name) {
    int look = open(name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (look < 0)
        look = open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (look < 0)
        return true; // gone meanwhile, or no descriptor left: unlink decides
    struct stat status {};
    bool free = share_allows(look, DELETE_ACCESS, 0, &status);
    close(look);
    return free;
}

} // namespace

BOOL WINAPI DeleteFileA(LPCSTR name) {
    struct stat status {};
    if (lstat(name, &status) != 0)
        return FALSE;
    // Only files and links go: never a directory, nor a device node standing for a device.
    if (S_ISDIR(status.st_mode) || S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        return FALSE;
    if (S_ISREG(status.st_mode) && !free_to_delete(name))
        return FALSE;
    return unlink(name) == 0 ? TRUE : FALSE;
}
