// The POSIX layer's prefetch: while a search's matches are copied one after another, worker threads
// warm the page cache for the next ones, so a cold tree costs about its slowest reads, not their sum.
//
// - It starts only once the entry the copy comes to is not in the page cache, which the copy looks
//   at without waiting (a one-byte RWF_NOWAIT read) after the listing and then at ever longer
//   intervals: a tree in the page cache is copied as without it, at a few system calls in 64 files,
//   and where the file system cannot tell (tmpfs, which is never cold) it stops looking.
// - It touches only entries that the listing saw as regular files, and checks again that each is one
//   before it opens it: never a FIFO, a device or a socket. It takes no lock and reads nothing into
//   the process: it only asks the kernel to read ahead (POSIX_FADV_WILLNEED), so no byte, failure or
//   order of the copy changes, and its own failures are ignored.
// - It stays at most PREFETCH_WINDOW_FILES entries ahead of the copy and warms at most FILE_BYTES of each,
//   so that a huge tree neither floods the cache nor grows memory; the copy's own reads take the rest.
// - It ends when its search closes, once each worker has finished the file in hand; ExitProcess
//   ends the process without waiting for it.
#include "posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Enough opens in flight to keep a disk's queue busy; they mostly wait on it, not on a core.
constexpr unsigned WORKERS = 16;
constexpr off_t FILE_BYTES = off_t{128} * 1024;
// After the first looks at entries 0, 1, 2, 4 ... 64, the tree is looked at once every so many entries.
constexpr std::size_t LOOK_EVERY = 64;
// A look passes over entries that are no regular file, but not over more than these.
constexpr std::size_t LOOK_AHEAD = 8;
// The workers learn where the copy is once every so many entries, not at each: fewer wake-ups.
constexpr std::size_t TELL_EVERY = PREFETCH_WINDOW_FILES / 4;
constexpr std::size_t WORKER_STACK = std::size_t{256} * 1024;

enum class cache_state { cold, warm, unknown };

// Opens an entry that the listing saw as a regular file, checking first that it still is one, so that
// nothing here ever opens a FIFO or a device; -1 when it is not, or will not open. Non-blocking, as
// every open of the layer: a FIFO put in the file's place meanwhile does not hold it up.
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

// Whether the first byte of the next regular file the copy comes to is in the page cache, so that
// its read would not wait for the disk. A file that will not open counts as warm; a file system
// that cannot say (tmpfs, which is never cold, among them) as unknown.
cache_state next_in_cache(const search_record *search) {
    std::size_t last = std::min(search->count, search->next + LOOK_AHEAD);
    for (std::size_t index = search->next; index < last; ++index) {
        const search_entry &entry = search->entries[index];
        if (!entry.regular)
            continue;
        struct stat status {};
        int descriptor = open_regular(search->directory, search->names + entry.offset, &status);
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
    return cache_state::warm;
}

} // namespace

struct prefetch {
    const search_record *search; // only its directory and its matches, which no longer change
    pthread_mutex_t lock;        // guards the three below
    pthread_cond_t moved;        // reached has moved on, or stopping is set
    std::size_t reached;         // where the copy was when the workers were last told
    std::size_t claimed;         // the next entry for a worker to take
    bool stopping;
    unsigned started;
    pthread_t workers[WORKERS];
};

namespace {

void warm(int directory, const char *name) {
    struct stat status {};
    int descriptor = open_regular(directory, name, &status);
    if (descriptor < 0)
        return;
    if (status.st_size > 0)
        (void)posix_fadvise(descriptor, 0, std::min(status.st_size, FILE_BYTES), POSIX_FADV_WILLNEED);
    close(descriptor);
}

// Takes the next entry within the window; false once the search is done or closing.
bool claim(prefetch *warming, std::size_t *index, std::size_t *reached) {
    pthread_mutex_lock(&warming->lock);
    *index = warming->claimed++;
    std::size_t count = warming->search->count;
    while (!warming->stopping && *index < count && *index >= warming->reached + PREFETCH_WINDOW_FILES)
        pthread_cond_wait(&warming->moved, &warming->lock);
    *reached = warming->reached;
    bool go_on = !warming->stopping && *index < count;
    pthread_mutex_unlock(&warming->lock);
    return go_on;
}

void *work(void *argument) {
    auto *warming = static_cast<prefetch *>(argument);
    (void)pthread_setname_np(pthread_self(), "append-prefetch"); // what ps -L and top -H show
    std::size_t index = 0;
    std::size_t reached = 0;
    while (claim(warming, &index, &reached)) {
        // The copy itself reads the entry it is at and those behind it.
        const search_record *search = warming->search;
        if (index > reached && search->entries[index].regular)
            warm(search->directory, search->names + search->entries[index].offset);
    }
    return nullptr;
}

void start_warming(search_record *search) {
    auto *warming = static_cast<prefetch *>(std::calloc(1, sizeof(prefetch)));
    if (warming == nullptr)
        return;
    search->warming = warming;
    warming->search = search;
    warming->reached = search->next;
    warming->claimed = search->next + 1;
    if (pthread_mutex_init(&warming->lock, nullptr) != 0 || pthread_cond_init(&warming->moved, nullptr) != 0)
        return;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return;
    (void)pthread_attr_setstacksize(&attributes, WORKER_STACK);
    while (warming->started < WORKERS &&
           pthread_create(&warming->workers[warming->started], &attributes, work, warming) == 0)
        ++warming->started;
    (void)pthread_attr_destroy(&attributes);
}

} // namespace

void prefetch_follow(search_record *search) {
    prefetch *warming = search->warming;
    if (warming != nullptr) {
        if (warming->started == 0 || search->next - warming->reached < TELL_EVERY)
            return;
        pthread_mutex_lock(&warming->lock);
        warming->reached = search->next;
        pthread_cond_broadcast(&warming->moved);
        pthread_mutex_unlock(&warming->lock);
        return;
    }
    if (search->next < search->next_look)
        return;
    std::size_t next = search->next;
    search->next_look = next == 0 ? 1 : next < LOOK_EVERY ? next * 2 : next + LOOK_EVERY;
    if (search->count - next <= 1)
        return;
    switch (next_in_cache(search)) {
    case cache_state::cold: start_warming(search); break;
    case cache_state::unknown: search->next_look = search->count; break; // looking again tells nothing
    case cache_state::warm: break;
    }
}

void prefetch_stop(search_record *search) {
    prefetch *warming = search->warming;
    if (warming == nullptr)
        return;
    if (warming->started > 0) {
        pthread_mutex_lock(&warming->lock);
        warming->stopping = true;
        pthread_cond_broadcast(&warming->moved);
        pthread_mutex_unlock(&warming->lock);
        for (unsigned worker = 0; worker < warming->started; ++worker)
            (void)pthread_join(warming->workers[worker], nullptr);
        pthread_cond_destroy(&warming->moved);
        pthread_mutex_destroy(&warming->lock);
    }
    std::free(warming);
    search->warming = nullptr;
}
