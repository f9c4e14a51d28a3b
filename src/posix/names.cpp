// The POSIX layer's name operations: GetFullPathNameA and DeleteFileA.
#include "posix/names.h"

#include "platform.h"
#include "posix/share.h"

#include <cstdint>
#include <cstring>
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
