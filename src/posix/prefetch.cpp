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
// - It takes no descriptor that the copy may need: it starts as many workers as the soft
//   RLIMIT_NOFILE leaves room for beside the descriptors open and those the copy may still take, and
//   none under a low limit. Should a worker find none left all the same, no worker opens again, and
//   the copy's next entry waits until every worker has put its descriptor down.
// - It stays at most PREFETCH_WINDOW_FILES entries ahead of the copy and warms at most the start of
//   each (page_cache.cpp), so that a huge tree neither floods the cache nor grows memory; the copy's
//   own reads take the rest.
// - It ends when its search closes, once each worker has finished the file in hand; ExitProcess
//   ends the process without waiting for it. When the driver has named the pattern it searches
//   next (hint_next_pattern), though, the workers list that pattern's matches once they have
//   reached the search's end and go on warming those, within the same window; at the close they
//   wait for the next search, which takes them over from its first entry, where they are and
//   without looking: a tree of many folders, one pattern each, keeps its prefetch from folder to
//   folder and starts its threads once.
#include "posix/prefetch.h"

#include "posix/names.h"
#include "posix/page_cache.h"
#include "wildcard/wildcard.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>

namespace {

// Enough opens in flight to keep a disk's queue busy: the read-ahead each asks for goes on without
// them, so they wait only where an open reads an inode. Measured on a cold ext4 tree, 8 take the
// time 16 take, with a fifth less CPU and fewer system calls beside the copy's own.
constexpr unsigned WORKERS = 8;
// After the first looks at entries 0, 1, 2, 4 ... 64, the tree is looked at once every so many entries.
constexpr std::size_t LOOK_EVERY = 64;
// A look passes over entries that are no regular file, but not over more than these.
constexpr std::size_t LOOK_AHEAD = 8;
// The workers learn where the copy is once every so many entries, not at each: fewer wake-ups.
constexpr std::size_t TELL_EVERY = PREFETCH_WINDOW_FILES / 4;
constexpr std::size_t WORKER_STACK = std::size_t{256} * 1024;
// The descriptors that the copy may take beyond those open when the warming starts: the output, the
// source and the two ends of the kernel copy's pipe. The next search's listing takes one while the
// last one's is closed, and one more for a moment, which the prefetch's own listing then leaves it.
constexpr long COPY_DESCRIPTORS = 4;
// Each worker holds one descriptor at a time; the worker that lists the next pattern two, and the
// listing keeps one of them.
constexpr long LISTING_DESCRIPTORS = 1;
// Open descriptors are counted below this number only: one call looks at all of them.
constexpr long COUNTED_DESCRIPTORS = 4096;

// Whether the next regular file the copy comes to, from entry at, is in the page cache.
cache_state next_in_cache(const listing *matches, std::size_t at) {
    std::size_t last = std::min(matches->count, at + LOOK_AHEAD);
    for (std::size_t index = at; index < last; ++index) {
        if (matches->entries[index].regular)
            return first_byte_cached(matches->directory, name_at(matches, index));
    }
    return cache_state::warm;
}

// The descriptors open in the process, of the first COUNTED_DESCRIPTORS; -1 when it cannot tell.
long open_descriptors(long below) {
    below = std::min(below, COUNTED_DESCRIPTORS);
    auto *probes = static_cast<pollfd *>(std::malloc(static_cast<std::size_t>(below) * sizeof(pollfd)));
    if (probes == nullptr)
        return -1;
    for (long descriptor = 0; descriptor < below; ++descriptor)
        probes[descriptor] = {static_cast<int>(descriptor), 0, 0};
    long open = -1;
    if (poll(probes, static_cast<nfds_t>(below), 0) >= 0) {
        open = 0;
        for (long descriptor = 0; descriptor < below; ++descriptor)
            open += (probes[descriptor].revents & POLLNVAL) == 0 ? 1 : 0;
    }
    std::free(probes);
    return open;
}

// As many workers as the soft limit on descriptors leaves room for beside those open now and those
// the copy may still take, so that no open of the copy ever fails for want of one: none when the
// limit is low.
unsigned workers_within_descriptors() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(COUNTED_DESCRIPTORS))
        limit.rlim_cur = static_cast<rlim_t>(COUNTED_DESCRIPTORS); // room enough, unless thousands are open
    auto most = static_cast<long>(limit.rlim_cur);
    long open = open_descriptors(most);
    if (open < 0)
        return 0;
    long room = most - open - COPY_DESCRIPTORS - LISTING_DESCRIPTORS;
    return static_cast<unsigned>(std::clamp(room, 0L, static_cast<long>(WORKERS)));
}

} // namespace

struct prefetch_workers {
    pthread_mutex_t lock;   // guards the fields up to started
    pthread_cond_t moved;   // matches, reached or ahead has changed, or stopping is set; a move of
                            // the copy wakes one worker, which wakes the next while there is room
    pthread_cond_t settled; // in_hand has fallen to 0
    const listing *matches; // whose entries the workers warm; null between two searches
    std::size_t reached;    // where the copy was when the workers were last told
    std::size_t claimed;    // the next entry: of matches below its count, of ahead past it
    unsigned in_hand;       // workers at an entry, or listing ahead_pattern
    unsigned waiting;       // workers waiting for moved
    char *ahead_pattern;    // the pattern searched after matches' own, if it lists a directory
    listing *ahead;         // its matches, once a worker has listed them
    bool listing_ahead;     // a worker is listing ahead_pattern
    bool stopping;
    bool starved; // a worker found no descriptor left: none opens again (read without the lock too)
    unsigned started;
    pthread_t workers[WORKERS];
};

namespace {

// Workers whose search has closed, waiting for the search of the next pattern.
prefetch_workers *parked;

// The layer's own copy of the next pattern, when it lists a directory; null for any other.
char *copy_if_listed(const char *pattern) {
    if (pattern == nullptr || !has_wildcard(last_component(pattern)))
        return nullptr;
    return strdup(pattern); // none when storage runs out: the workers then end with their search
}

void wait_for_move(prefetch_workers *pool) {
    ++pool->waiting;
    pthread_cond_wait(&pool->moved, &pool->lock);
    --pool->waiting;
}

void put_down(prefetch_workers *pool) {
    if (--pool->in_hand == 0)
        pthread_cond_broadcast(&pool->settled);
}

// Lists the next pattern's matches for the workers to go on with (the lock is held, and let go meanwhile).
void list_ahead(prefetch_workers *pool) {
    pool->listing_ahead = true;
    ++pool->in_hand;
    const char *pattern = pool->ahead_pattern;
    pthread_mutex_unlock(&pool->lock);
    listing *listed = list_matches(pattern);
    pthread_mutex_lock(&pool->lock);
    pool->listing_ahead = false;
    pool->ahead = listed;
    if (listed == nullptr) {
        std::free(pool->ahead_pattern); // nothing there: not listed again
        pool->ahead_pattern = nullptr;
    }
    put_down(pool);
    pthread_cond_broadcast(&pool->moved);
}

void *work(void *argument) {
    auto *pool = static_cast<prefetch_workers *>(argument);
    (void)pthread_setname_np(pthread_self(), "append-prefetch"); // what ps -L and top -H show
    pthread_mutex_lock(&pool->lock);
    while (!pool->stopping) {
        const listing *matches = pool->matches;
        std::size_t index = pool->claimed;
        if (matches == nullptr || pool->starved || index >= pool->reached + PREFETCH_WINDOW_FILES) {
            wait_for_move(pool);
            continue;
        }
        std::size_t count = matches->count;
        if (index >= count && pool->ahead == nullptr && pool->ahead_pattern != nullptr && !pool->listing_ahead) {
            list_ahead(pool);
            continue;
        }
        const listing *from = index < count ? matches : pool->ahead;
        std::size_t entry = index < count ? index : index - count;
        if (from == nullptr || entry >= from->count) {
            wait_for_move(pool);
            continue;
        }
        ++pool->claimed;
        ++pool->in_hand;
        std::size_t reached = pool->reached;
        // One wake-up each, passed on while there is room: a move of the copy costs it one, not one per worker.
        if (pool->waiting > 0 && pool->claimed < reached + PREFETCH_WINDOW_FILES)
            pthread_cond_signal(&pool->moved);
        pthread_mutex_unlock(&pool->lock);
        // The copy itself reads the entry it is at and those behind it.
        bool opened = index <= reached || !from->entries[entry].regular || warm(from->directory, name_at(from, entry));
        pthread_mutex_lock(&pool->lock);
        if (!opened)
            std::atomic_ref<bool>(pool->starved).store(true, std::memory_order_release);
        put_down(pool);
    }
    pthread_mutex_unlock(&pool->lock);
    return nullptr;
}

void start_warming(prefetch *warming, const listing *matches, std::size_t at) {
    unsigned workers = workers_within_descriptors();
    if (workers == 0) {
        warming->next_look = matches->count; // the limit stays: looking again tells nothing
        return;
    }
    auto *pool = static_cast<prefetch_workers *>(std::calloc(1, sizeof(prefetch_workers)));
    if (pool == nullptr)
        return;
    warming->workers = pool;
    pool->matches = matches;
    pool->reached = at;
    pool->claimed = at + 1;
    pool->ahead_pattern = warming->next_pattern; // the workers' own from now on
    warming->next_pattern = nullptr;
    if (pthread_mutex_init(&pool->lock, nullptr) != 0 || pthread_cond_init(&pool->moved, nullptr) != 0 ||
        pthread_cond_init(&pool->settled, nullptr) != 0)
        return;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return;
    (void)pthread_attr_setstacksize(&attributes, WORKER_STACK);
    while (pool->started < workers && pthread_create(&pool->workers[pool->started], &attributes, work, pool) == 0)
        ++pool->started;
    (void)pthread_attr_destroy(&attributes);
}

// The search of the next pattern takes over the parked workers, where the listing ahead left them
// when it was of this search's pattern, else from its first entry.
void take_over(prefetch *warming, const listing *matches, const char *pattern) {
    prefetch_workers *pool = parked;
    parked = nullptr;
    warming->workers = pool;
    pthread_mutex_lock(&pool->lock);
    listing *ahead = pool->ahead;
    bool continued =
        ahead != nullptr && pool->ahead_pattern != nullptr && std::strcmp(pool->ahead_pattern, pattern) == 0;
    pool->claimed = std::max(continued ? pool->claimed : 0, std::size_t{1});
    pool->reached = 0;
    pool->ahead = nullptr;
    std::free(pool->ahead_pattern); // the next one comes with this search's hint
    pool->ahead_pattern = nullptr;
    pool->matches = matches;
    pthread_cond_broadcast(&pool->moved);
    pthread_mutex_unlock(&pool->lock);
    if (ahead != nullptr)
        free_listing(ahead); // no worker holds it: none takes an entry while matches is null
}

void look(prefetch *warming, const listing *matches, std::size_t at) {
    if (at < warming->next_look)
        return;
    warming->next_look = at == 0 ? 1 : at < LOOK_EVERY ? at * 2 : at + LOOK_EVERY;
    if (matches->count - at <= 1)
        return;
    switch (next_in_cache(matches, at)) {
    case cache_state::cold: start_warming(warming, matches, at); break;
    case cache_state::unknown: warming->next_look = matches->count; break; // looking again tells nothing
    case cache_state::warm: break;
    }
}

} // namespace

void prefetch_open(prefetch *warming, const listing *matches, const char *pattern) {
    if (parked != nullptr)
        take_over(warming, matches, pattern);
    else
        look(warming, matches, 0);
}

void prefetch_next_pattern(prefetch *warming, const char *pattern) {
    prefetch_workers *pool = warming->workers;
    if (pool == nullptr) {
        if (warming->next_pattern == nullptr)
            warming->next_pattern = copy_if_listed(pattern);
        return;
    }
    if (pool->started == 0)
        return;
    pthread_mutex_lock(&pool->lock);
    if (pool->ahead_pattern == nullptr && pool->ahead == nullptr) {
        pool->ahead_pattern = copy_if_listed(pattern);
        pthread_cond_broadcast(&pool->moved); // workers at the listing's end may go on with it
    }
    pthread_mutex_unlock(&pool->lock);
}

void prefetch_follow(prefetch *warming, const listing *matches, std::size_t at) {
    prefetch_workers *pool = warming->workers;
    if (pool == nullptr) {
        look(warming, matches, at);
        return;
    }
    if (pool->started == 0)
        return;
    if (std::atomic_ref<bool>(pool->starved).load(std::memory_order_acquire)) {
        // The copy's next open must not be the one that finds no descriptor: every worker puts its down.
        pthread_mutex_lock(&pool->lock);
        while (pool->in_hand > 0)
            pthread_cond_wait(&pool->settled, &pool->lock);
        pthread_mutex_unlock(&pool->lock);
        return;
    }
    if (at - pool->reached < TELL_EVERY)
        return;
    pthread_mutex_lock(&pool->lock);
    pool->reached = at;
    if (pool->waiting > 0)
        pthread_cond_signal(&pool->moved);
    pthread_mutex_unlock(&pool->lock);
}

void prefetch_stop(prefetch *warming, const listing *matches) {
    std::free(warming->next_pattern);
    warming->next_pattern = nullptr;
    prefetch_workers *pool = warming->workers;
    if (pool == nullptr)
        return;
    warming->workers = nullptr;
    if (pool->started > 0) {
        pthread_mutex_lock(&pool->lock);
        if (pool->ahead_pattern != nullptr && parked == nullptr) {
            // Parked for the next search: none of its workers may still be at an entry of this one.
            std::size_t count = matches->count;
            pool->matches = nullptr;
            while (pool->in_hand > 0)
                pthread_cond_wait(&pool->settled, &pool->lock);
            pool->claimed = pool->claimed > count ? pool->claimed - count : 0; // now an entry of ahead
            pthread_mutex_unlock(&pool->lock);
            parked = pool;
            return;
        }
        pool->stopping = true;
        pthread_cond_broadcast(&pool->moved);
        pthread_mutex_unlock(&pool->lock);
        for (unsigned worker = 0; worker < pool->started; ++worker)
            (void)pthread_join(pool->workers[worker], nullptr);
        pthread_cond_destroy(&pool->settled);
        pthread_cond_destroy(&pool->moved);
        pthread_mutex_destroy(&pool->lock);
        if (pool->ahead != nullptr)
            free_listing(pool->ahead);
    }
    std::free(pool->ahead_pattern);
    std::free(pool);
}
