// The POSIX layer's name operations: GetFullPathNameA, and DeleteFileA, which removes only what a
// rebuild may put back: a regular file that nothing holds, or a link to one or to nothing; a regular
// file that it may remove but cannot is emptied by its first open instead (opening.h).
#include "posix/names.h"

#include "platform.h"
#include "posix/opening.h"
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
// followed: what holds its target refuses the delete of the link too. status: what was looked at,
// when it could be.
bool free_to_delete(const char *name, int no_follow, struct stat *status) {
    int look = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_follow);
    if (look < 0)
        look = open(name, O_PATH | O_CLOEXEC | no_follow);
    if (look < 0)
        return true; // gone meanwhile, or no descriptor left: unlink decides
    bool free = share_allows(look, DELETE_ACCESS, 0, status);
    close(look);
    return free;
}

// The most links that a name is followed through, as the kernel's own bound.
constexpr int MOST_LINKS = 40;

bool on_proc(int look) {
    struct statfs system {};
    return fstatfs(look, &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
}

// Whether a name that is not there lies in /proc all the same: the nearest folder of its path that is
// there does (/proc/self/fd/1 while descriptor 1 is closed). Cuts path down as it goes.
bool missing_in_proc(char *path) {
    for (;;) {
        char *slash = std::strrchr(path, '/');
        const char *folder = slash == nullptr ? "." : slash == path ? "/" : path;
        if (slash != nullptr)
            *slash = '\0';
        int look = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (look >= 0) {
            bool in_proc = on_proc(look);
            close(look);
            return in_proc;
        }
        if (slash == nullptr || slash == path)
            return false;
    }
}

// Whether a link, or a link that it leads to, lies in /proc, or would if its target were there:
// /dev/stdout and /dev/fd/N stand for whatever a descriptor holds, or will once it is open, which a
// rebuild must never replace. Each link is looked at as itself, not followed (O_PATH | O_NOFOLLOW),
// and its target taken against the link's own folder.
bool leads_through_proc(const char *name) {
    char path[PATH_MAX];
    std::size_t named = std::strlen(name);
    if (named >= sizeof path)
        return true;
    std::memcpy(path, name, named + 1);
    for (int links = 0; links < MOST_LINKS; ++links) {
        int look = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (look < 0)
            return missing_in_proc(path); // the chain ends in nothing, unless that nothing is in /proc
        struct stat status {};
        char target[PATH_MAX];
        ssize_t length = -1;
        bool in_proc = on_proc(look);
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
    return S_ISREG(target.st_mode) && free_to_delete(name, 0, &target);
}

} // namespace

BOOL WINAPI DeleteFileA(LPCSTR name) {
    struct stat status {};
    if (lstat(name, &status) != 0)
        return FALSE;
    // Never a folder, FIFO, socket or device node, nor a link to one: the user named it as an output
    // to write to, and a rebuild would put a regular file in its place.
    bool may_go = S_ISREG(status.st_mode)   ? free_to_delete(name, O_NOFOLLOW, &status)
                  : S_ISLNK(status.st_mode) ? link_may_go(name)
                                            : false;
    if (!may_go)
        return FALSE;
    if (unlink(name) == 0)
        return TRUE;
    // A regular file that nothing holds but whose name cannot go (a bind mount's, one in a folder this
    // user may not change, an append-only one): the run still builds it afresh, from empty. Not one
    // with other names, whose bytes a delete would have left them.
    if (S_ISREG(status.st_mode) && status.st_nlink == 1 && (errno == EBUSY || errno == EACCES || errno == EPERM))
        empty_at_first_open(status);
    return FALSE;
}
