// The POSIX layer's system reads and writes, retried.
#include "posix/io.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace {

// Wraps read, pwrite and write so that an interrupted call is repeated instead of reported.
// read_once returns after one successful read, however short, while both write loops carry on
// after a partial write. write_at tracks its own offset and leaves the descriptor's position
// alone; write_taken advances that position and, on EAGAIN, may sleep in poll without a timeout.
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

} // namespace

ssize_t read_once(int descriptor, void *buffer, std::size_t size) {
    ssize_t got;
    do
        got = read(descriptor, buffer, size);
    while (got < 0 && errno == EINTR);
    return got;
}

std::size_t write_taken(int descriptor, const void *bytes, std::size_t size, bool may_wait) {
    auto *from = static_cast<const char *>(bytes);
    std::size_t done = 0;
    while (done < size) {
        ssize_t put = write(descriptor, from + done, size - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno == EAGAIN && may_wait && wait_until_writable(descriptor))
            continue;
        break;
    }
    // A count below size is the caller's only sign of failure.
    return done;
}
