// The POSIX layer's calls on the page cache, for the prefetch.
#include "posix/page_cache.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The most of one file that is warmed: the copy's own reads take the rest.
constexpr off_t FILE_BYTES = off_t{128} * 1024;

// Opens an entry that the listing saw as a regular file, checking first that it still is one; -1 when
// it is not, or will not open. A FIFO or a device put in the file's place between the check and the
// open is opened all the same, but without blocking, as every open of the layer, and closed unread.
int open_regular(int directory, const char *name, struct stat *status) {
    if (fstatat(directory, name, status, 0) != 0 || !S_ISREG(status->st_mode))
        return -1;
    int descriptor = openat(directory, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor >= 0 && (fstat(descriptor, status) != 0 || !S_ISREG(status->st_mode))) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

} // namespace

cache_state first_byte_cached(int directory, const char *name) {
    struct stat status {};
    int descriptor = open_regular(directory, name, &status);
    if (descriptor < 0)
        return cache_state::warm;
    char byte = 0;
    iovec into{&byte, 1};
    cache_state state = cache_state::warm;
    if (preadv2(descriptor, &into, 1, 0, RWF_NOWAIT) < 0)
        state = errno == EAGAIN ? cache_state::cold : cache_state::unknown;
    close(descriptor);
    return state;
}

void warm(int directory, const char *name) {
    struct stat status {};
    int descriptor = open_regular(directory, name, &status);
    if (descriptor < 0)
        return;
    if (status.st_size > 0)
        (void)posix_fadvise(descriptor, 0, std::min(status.st_size, FILE_BYTES), POSIX_FADV_WILLNEED);
    close(descriptor);
}
