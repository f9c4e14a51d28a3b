// The POSIX layer's name operations: GetFullPathNameA, and DeleteFileA, which removes only what a
// rebuild may put back: a regular file that nothing holds, or a link to one or to nothing.
#include "posix/names.h"

#include "platform.h"
#include "posix/share.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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
// reading, or where this process may not read it, as a path alone, which shows no locks. A link is
// followed: what holds its target refuses the delete of the link too.
bool free_to_delete(const char *name, int no_follow) {
    int look = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_follow);
    if (look < 0)
        look = open(name, O_PATH | O_CLOEXEC | no_follow);
    if (look < 0)
        return true; // gone meanwhile, or no descriptor left: unlink decides
    struct stat status {};
    bool free = share_allows(look, DELETE_ACCESS, 0, &status);
    close(look);
    return free;
}

// The most links that a name is followed through, as the kernel's own bound.
constexpr int MOST_LINKS = 40;

// Whether a link, or a link that it leads to, lies in /proc: /dev/stdout and /dev/fd/N stand for
// whatever a descriptor holds, which a rebuild must never replace. Each link is looked at as itself,
// not followed (O_PATH | O_NOFOLLOW), and its target taken against the link's own folder.
bool leads_through_proc(const char *name) {
    char path[PATH_MAX];
    if (std::strlen(name) >= sizeof path)
        return true;
    std::strcpy(path, name);
    for (int links = 0; links < MOST_LINKS; ++links) {
        int look = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (look < 0)
            return false; // the chain ends in nothing
        struct statfs system {};
        struct stat status {};
        char target[PATH_MAX];
        ssize_t length = -1;
        bool in_proc = fstatfs(look, &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
        if (!in_proc && fstat(look, &status) == 0 && S_ISLNK(status.st_mode))
            length = readlinkat(look, "", target, sizeof target - 1);
        close(look);
        if (in_proc)
            return true;
        if (length < 0)
            return false; // no link: the chain ends here
        target[length] = '\0';
        std::size_t folder = target[0] == '/' ? 0 : static_cast<std::size_t>(last_component(path) - path);
        if (folder + static_cast<std::size_t>(length) >= sizeof path)
            return true;
        std::memcpy(path + folder, target, static_cast<std::size_t>(length) + 1);
    }
    return true; // a loop, or a chain too long to tell
}

// Whether a link may go: it leads to a regular file that nothing holds, or to nothing at all.
bool link_may_go(const char *name) {
    if (leads_through_proc(name))
        return false;
    struct stat target {};
    if (stat(name, &target) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    return S_ISREG(target.st_mode) && free_to_delete(name, 0);
}

} // namespace

BOOL WINAPI DeleteFileA(LPCSTR name) {
    struct stat status {};
    if (lstat(name, &status) != 0)
        return FALSE;
    // Never a folder, FIFO, socket or device node, nor a link to one: the user named it as an output
    // to write to, and a rebuild would put a regular file in its place.
    bool may_go = S_ISREG(status.st_mode)   ? free_to_delete(name, O_NOFOLLOW)
                  : S_ISLNK(status.st_mode) ? link_may_go(name)
                                            : false;
    return may_go && unlink(name) == 0 ? TRUE : FALSE;
}
