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
//   ends the process without waiting for it. When the command line holds a pattern after the
//   search's, though, the workers list that pattern's matches once they have reached the search's
//   end and go on warming those, within the same window; at the close they wait for the next search,
//   which takes them over from its first entry, where they are and without looking: a tree of many
//   folders, one pattern each, keeps its prefetch from folder to folder and starts its threads once.
#include "posix.h"
#include "wildcard.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Enough opens in flight to keep a disk's queue busy: the read-ahead each asks for goes on without
// them, so they wait only where an open reads an inode. Measured on a cold ext4 tree, 8 take the
// time 16 take, with a fifth less CPU and fewer system calls beside the copy's own.
constexpr unsigned WORKERS = 8;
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
    pthread_mutex_t lock;        // guards the fields up to started
    pthread_cond_t moved;        // search, reached or ahead has changed, or stopping is set; a move of
                                 // the copy wakes one worker, which wakes the next while there is room
    pthread_cond_t settled;      // in_hand has fallen to 0
    const search_record *search; // whose entries the workers warm; null between two searches
    std::size_t reached;         // where the copy was when the workers were last told
    std::size_t claimed;         // the next entry: of search below its count, of ahead past it
    unsigned in_hand;            // workers at an entry, or listing ahead_pattern
    unsigned waiting;            // workers waiting for moved
    const char *ahead_pattern;   // the pattern after search's on the command line, if any
    search_record *ahead;        // its matches, once a worker has listed them
    bool listing;                // a worker is listing ahead_pattern
    bool stopping;
    unsigned started;
    pthread_t workers[WORKERS];
};

namespace {

int argument_count;
char **arguments;
// A prefetch whose search has closed, waiting for the search of the next pattern.
prefetch *parked;

// The pattern after this one on the command line, when it lists a directory; null for any other.
const char *pattern_after(const char *pattern) {
    for (int index = 1; index + 1 < argument_count; ++index) {
        if (arguments[index] != pattern)
            continue;
        const char *next = arguments[index + 1];
        return has_wildcard(mask_of(next)) ? next : nullptr;
    }
    return nullptr;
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

void wait_for_move(prefetch *warming) {
    ++warming->waiting;
    pthread_cond_wait(&warming->moved, &warming->lock);
    --warming->waiting;
}

void put_down(prefetch *warming) {
    if (--warming->in_hand == 0)
        pthread_cond_broadcast(&warming->settled);
}

// Lists the next pattern's matches for the workers to go on with (the lock is held, and let go meanwhile).
void list_ahead(prefetch *warming) {
    warming->listing = true;
    ++warming->in_hand;
    const char *pattern = warming->ahead_pattern;
    pthread_mutex_unlock(&warming->lock);
    search_record *listed = list_search(pattern);
    pthread_mutex_lock(&warming->lock);
    warming->listing = false;
    warming->ahead = listed;
    if (listed == nullptr)
        warming->ahead_pattern = nullptr; // nothing there: not listed again
    put_down(warming);
    pthread_cond_broadcast(&warming->moved);
}

void *work(void *argument) {
    auto *warming = static_cast<prefetch *>(argument);
    (void)pthread_setname_np(pthread_self(), "append-prefetch"); // what ps -L and top -H show
    pthread_mutex_lock(&warming->lock);
    while (!warming->stopping) {
        const search_record *search = warming->search;
        std::size_t index = warming->claimed;
        if (search == nullptr || index >= warming->reached + PREFETCH_WINDOW_FILES) {
            wait_for_move(warming);
            continue;
        }
        std::size_t count = search->count;
        if (index >= count && warming->ahead == nullptr && warming->ahead_pattern != nullptr && !warming->listing) {
            list_ahead(warming);
            continue;
        }
        const search_record *from = index < count ? search : warming->ahead;
        std::size_t entry = index < count ? index : index - count;
        if (from == nullptr || entry >= from->count) {
            wait_for_move(warming);
            continue;
        }
        ++warming->claimed;
        ++warming->in_hand;
        std::size_t reached = warming->reached;
        // One wake-up each, passed on while there is room: a move of the copy costs it one, not one per worker.
        if (warming->waiting > 0 && warming->claimed < reached + PREFETCH_WINDOW_FILES)
            pthread_cond_signal(&warming->moved);
        pthread_mutex_unlock(&warming->lock);
        // The copy itself reads the entry it is at and those behind it.
        if (index > reached && from->entries[entry].regular)
            warm(from->directory, from->names + from->entries[entry].offset);
        pthread_mutex_lock(&warming->lock);
        put_down(warming);
    }
    pthread_mutex_unlock(&warming->lock);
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
    warming->ahead_pattern = pattern_after(search->pattern);
    if (pthread_mutex_init(&warming->lock, nullptr) != 0 || pthread_cond_init(&warming->moved, nullptr) != 0 ||
        pthread_cond_init(&warming->settled, nullptr) != 0)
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

// The search of the next pattern takes over the parked workers, where the listing ahead left them
// when it was of this search's pattern, else from its first entry.
void take_over(search_record *search) {
    prefetch *warming = parked;
    parked = nullptr;
    search->warming = warming;
    pthread_mutex_lock(&warming->lock);
    search_record *ahead = warming->ahead;
    bool continued = ahead != nullptr && warming->ahead_pattern == search->pattern;
    warming->claimed = std::max(continued ? warming->claimed : 0, search->next + 1);
    warming->reached = search->next;
    warming->ahead = nullptr;
    warming->ahead_pattern = pattern_after(search->pattern);
    warming->search = search;
    pthread_cond_broadcast(&warming->moved);
    pthread_mutex_unlock(&warming->lock);
    if (ahead != nullptr)
        free_search(ahead); // no worker holds it: none takes an entry while search is null
}

} // namespace

void prefetch_note_arguments(int count, char **given) {
    argument_count = count;
    arguments = given;
}

namespace {

// The C library hands every start-up function the arguments of main.
[[gnu::constructor]] void note_arguments(int count, char **given, char **) {
    prefetch_note_arguments(count, given);
}

} // namespace

void prefetch_follow(search_record *search) {
    prefetch *warming = search->warming;
    if (warming != nullptr) {
        if (warming->started == 0 || search->next - warming->reached < TELL_EVERY)
            return;
        pthread_mutex_lock(&warming->lock);
        warming->reached = search->next;
        if (warming->waiting > 0)
            pthread_cond_signal(&warming->moved);
        pthread_mutex_unlock(&warming->lock);
        return;
    }
    if (search->next == 0 && parked != nullptr) {
        take_over(search);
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
    search->warming = nullptr;
    if (warming->started > 0) {
        pthread_mutex_lock(&warming->lock);
        if (warming->ahead_pattern != nullptr && parked == nullptr) {
            // Parked for the next search: none of its workers may still be at an entry of this one.
            std::size_t count = search->count;
            warming->search = nullptr;
            while (warming->in_hand > 0)
                pthread_cond_wait(&warming->settled, &warming->lock);
            warming->claimed = warming->claimed > count ? warming->claimed - count : 0; // now an entry of ahead
            pthread_mutex_unlock(&warming->lock);
            parked = warming;
            return;
        }
        warming->stopping = true;
        pthread_cond_broadcast(&warming->moved);
        pthread_mutex_unlock(&warming->lock);
        for (unsigned worker = 0; worker < warming->started; ++worker)
            (void)pthread_join(warming->workers[worker], nullptr);
        pthread_cond_destroy(&warming->settled);
        pthread_cond_destroy(&warming->moved);
        pthread_mutex_destroy(&warming->lock);
        if (warming->ahead != nullptr)
            free_search(warming->ahead);
    }
    std::free(warming);
}
