// The POSIX layer's prefetch: while a search's matches are copied one after another, worker threads
// warm the page cache for the next ones, so a cold tree costs about its slowest reads, not their sum.
//
// - It starts once the entry the copy comes to is not in the page cache (a one-byte RWF_NOWAIT read,
//   at ever longer intervals), so a warm tree is copied as without it.
// - It opens only regular files, locks nothing and reads nothing into the process (the kernel reads
//   ahead), so the copy's bytes, order and failures stay its own; nor does it take the copy's
//   descriptors: its workers are as many as the soft RLIMIT_NOFILE leaves room for.
// - It stays PREFETCH_WINDOW_FILES entries ahead of the copy at most, and warms only the start of each
//   file (page_cache.cpp): a huge tree neither floods the cache nor grows memory.
// - The run has one pool of workers. They end at a search's close, unless the driver named the next
//   pattern (hint_next_pattern): then they list and warm its matches too, and go on in its search.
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

// Enough opens in flight to keep a disk's queue busy: on a cold ext4 tree 8 take the time 16 take.
constexpr unsigned WORKERS = 8;
constexpr std::size_t LOOK_EVERY = 64; // after looks at entries 0, 1, 2, 4 ... 64, one in so many
constexpr std::size_t LOOK_AHEAD = 8;  // a look passes over at most so many entries that are no file
// The workers learn where the copy is once every so many entries, not at each: fewer wake-ups.
constexpr std::size_t TELL_EVERY = PREFETCH_WINDOW_FILES / 4;
constexpr std::size_t WORKER_STACK = std::size_t{256} * 1024;
// Descriptors the copy may take beyond those open when the workers start: the output, the source and
// the kernel copy's pipe. One worker lists the next pattern with two, and its listing keeps one.
constexpr long COPY_DESCRIPTORS = 4;
constexpr long LISTING_DESCRIPTORS = 1;
constexpr long COUNTED_DESCRIPTORS = 4096; // those above are not counted: room enough below them

// The run's workers and what they warm; the lock guards all but started and threads, which only the
// copy's thread writes. A move of the copy wakes one worker, which wakes the next while there is room.
struct worker_pool {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t moved = PTHREAD_COND_INITIALIZER;   // what the workers may take has changed
    pthread_cond_t settled = PTHREAD_COND_INITIALIZER; // busy has fallen to 0
    const listing *matches = nullptr;                  // the copy's listing; null between two searches
    std::size_t reached = 0;                           // where the copy was when the workers were told
    std::size_t next_entry = 0;                        // the entry a worker takes next ...
    bool in_ahead = false;                             // ... of ahead rather than of matches
    unsigned busy = 0;                                 // workers at an entry, or listing ahead_pattern
    unsigned waiting = 0;                              // workers waiting for moved
    char *ahead_pattern = nullptr;                     // the next pattern, when it lists a folder
    listing *ahead = nullptr;                          // its matches, once a worker has listed them
    bool listing_ahead = false;
    bool stopping = false;
    bool starved = false; // a worker found no descriptor left: none opens again (also read unlocked)
    unsigned started = 0;
    pthread_t threads[WORKERS] = {};
};

constinit worker_pool pool;

} // namespace

bool prefetch_starved() {
    return std::atomic_ref<bool>(pool.starved).load(std::memory_order_acquire);
}

namespace {

// As many workers as the soft limit on descriptors leaves room for beside those open (one poll tells
// which are) and those the copy may take: none under a low limit.
unsigned workers_within_descriptors() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    long most = static_cast<long>(std::min(limit.rlim_cur, static_cast<rlim_t>(COUNTED_DESCRIPTORS)));
    auto *probes = static_cast<pollfd *>(std::calloc(static_cast<std::size_t>(most), sizeof(pollfd)));
    long room = 0;
    for (long descriptor = 0; probes != nullptr && descriptor < most; ++descriptor)
        probes[descriptor].fd = static_cast<int>(descriptor);
    if (probes != nullptr && poll(probes, static_cast<nfds_t>(most), 0) >= 0) {
        room = most - COPY_DESCRIPTORS - LISTING_DESCRIPTORS;
        for (long descriptor = 0; descriptor < most; ++descriptor)
            room -= (probes[descriptor].revents & POLLNVAL) == 0 ? 1 : 0;
    }
    std::free(probes);
    return static_cast<unsigned>(std::clamp(room, 0L, static_cast<long>(WORKERS)));
}

// The layer's own copy of the next pattern, when it lists a folder (and storage is there); else null.
char *copy_if_listed(const char *pattern) {
    return pattern != nullptr && has_wildcard(last_component(pattern)) ? strdup(pattern) : nullptr;
}

// The lock is held by each of these.
void wait_for_move() {
    ++pool.waiting;
    pthread_cond_wait(&pool.moved, &pool.lock);
    --pool.waiting;
}

void finish_entry() {
    if (--pool.busy == 0)
        pthread_cond_broadcast(&pool.settled);
}

// Lists the next pattern's matches for the workers to go on with (the lock is let go meanwhile).
void list_ahead() {
    pool.listing_ahead = true;
    ++pool.busy;
    const char *pattern = pool.ahead_pattern;
    pthread_mutex_unlock(&pool.lock);
    listing *listed = list_matches(pattern);
    pthread_mutex_lock(&pool.lock);
    pool.listing_ahead = false;
    pool.ahead = listed;
    if (listed == nullptr) {
        std::free(pool.ahead_pattern); // nothing there: not listed again
        pool.ahead_pattern = nullptr;
    }
    finish_entry();
    pthread_cond_broadcast(&pool.moved);
}

void *work(void *) {
    (void)pthread_setname_np(pthread_self(), "append-prefetch"); // what ps -L and top -H show
    pthread_mutex_lock(&pool.lock);
    while (!pool.stopping) {
        if (pool.matches == nullptr || prefetch_starved()) {
            wait_for_move();
            continue;
        }
        std::size_t count = pool.matches->count;
        if (!pool.in_ahead && pool.next_entry <= pool.reached)
            pool.next_entry = pool.reached + 1; // the copy reads the entry it is at and those behind it
        bool past_end = !pool.in_ahead && pool.next_entry >= count;
        if (past_end && pool.ahead == nullptr && pool.ahead_pattern != nullptr && !pool.listing_ahead) {
            list_ahead();
            continue;
        }
        if (past_end && pool.ahead != nullptr) {
            pool.in_ahead = true; // on to the next pattern's matches
            pool.next_entry = 0;
        }
        const listing *from = pool.in_ahead ? pool.ahead : pool.matches;
        std::size_t entry = pool.next_entry;
        std::size_t ahead_of_copy = pool.in_ahead ? count - pool.reached + entry : entry - pool.reached;
        if (entry >= from->count || ahead_of_copy >= PREFETCH_WINDOW_FILES) {
            wait_for_move();
            continue;
        }
        ++pool.next_entry;
        ++pool.busy;
        if (pool.waiting > 0 && ahead_of_copy + 1 < PREFETCH_WINDOW_FILES)
            pthread_cond_signal(&pool.moved);
        pthread_mutex_unlock(&pool.lock);
        bool opened = !from->entries[entry].regular || warm(from->directory, name_at(from, entry));
        pthread_mutex_lock(&pool.lock);
        if (!opened)
            std::atomic_ref<bool>(pool.starved).store(true, std::memory_order_release);
        finish_entry();
    }
    pthread_mutex_unlock(&pool.lock);
    return nullptr;
}

void start_workers(prefetch *search, const listing *matches, std::size_t at) {
    unsigned workers = prefetch_starved() ? 0 : workers_within_descriptors();
    if (workers == 0) {
        search->next_look = matches->count; // the limit stays: looking again tells nothing
        return;
    }
    pthread_mutex_lock(&pool.lock);
    pool.matches = matches;
    pool.reached = at;
    pool.next_entry = at + 1;
    pool.in_ahead = false;
    pool.stopping = false;
    pthread_mutex_unlock(&pool.lock);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return;
    (void)pthread_attr_setstacksize(&attributes, WORKER_STACK);
    while (pool.started < workers && pthread_create(&pool.threads[pool.started], &attributes, work, nullptr) == 0)
        ++pool.started;
    (void)pthread_attr_destroy(&attributes);
    search->warmed = pool.started > 0;
}

void look(prefetch *search, const listing *matches, std::size_t at) {
    if (at < search->next_look)
        return;
    search->next_look = at == 0 ? 1 : at < LOOK_EVERY ? at * 2 : at + LOOK_EVERY;
    if (matches->count - at <= 1)
        return;
    // Whether the next regular file the copy comes to is in the page cache.
    std::size_t last = std::min(matches->count, at + LOOK_AHEAD);
    std::size_t next = at;
    while (next < last && !matches->entries[next].regular)
        ++next;
    switch (next == last ? cache_state::warm : first_byte_cached(matches->directory, name_at(matches, next))) {
    case cache_state::cold: start_workers(search, matches, at); break;
    case cache_state::unknown: search->next_look = matches->count; break; // looking again tells nothing
    case cache_state::warm: break;
    }
}

} // namespace

void prefetch_open(prefetch *search, const listing *matches, const char *pattern) {
    if (pool.started == 0) {
        look(search, matches, 0);
        return;
    }
    // The workers wait for this search: they go on where they are when they listed its pattern.
    pthread_mutex_lock(&pool.lock);
    bool listed = pool.in_ahead && pool.ahead != nullptr && std::strcmp(pool.ahead_pattern, pattern) == 0;
    pool.next_entry = std::max(listed ? pool.next_entry : 0, std::size_t{1});
    pool.in_ahead = false;
    pool.reached = 0;
    if (pool.ahead != nullptr)
        free_listing(pool.ahead); // no worker holds it: none takes an entry while matches is null
    pool.ahead = nullptr;
    std::free(pool.ahead_pattern); // the next one comes with this search's hint
    pool.ahead_pattern = nullptr;
    pool.matches = matches;
    pthread_cond_broadcast(&pool.moved);
    pthread_mutex_unlock(&pool.lock);
    search->warmed = true;
}

void prefetch_next_pattern(const char *pattern) {
    pthread_mutex_lock(&pool.lock);
    if (pool.ahead_pattern == nullptr && pool.ahead == nullptr) {
        pool.ahead_pattern = copy_if_listed(pattern);
        pthread_cond_broadcast(&pool.moved); // workers at the listing's end may go on with it
    }
    pthread_mutex_unlock(&pool.lock);
}

void prefetch_copy_at(prefetch *search, const listing *matches, std::size_t at) {
    if (!search->warmed) {
        look(search, matches, at);
        return;
    }
    if (prefetch_starved()) { // the copy's next open must not find the last descriptor taken
        pthread_mutex_lock(&pool.lock);
        while (pool.busy > 0)
            pthread_cond_wait(&pool.settled, &pool.lock);
        pthread_mutex_unlock(&pool.lock);
        return;
    }
    if (at - pool.reached < TELL_EVERY) // reached is written by this thread only
        return;
    pthread_mutex_lock(&pool.lock);
    pool.reached = at;
    if (pool.waiting > 0)
        pthread_cond_signal(&pool.moved);
    pthread_mutex_unlock(&pool.lock);
}

void prefetch_close(prefetch *search) {
    pthread_mutex_lock(&pool.lock);
    pool.matches = nullptr;
    while (pool.busy > 0)
        pthread_cond_wait(&pool.settled, &pool.lock);
    if (search->warmed && pool.ahead_pattern != nullptr) {
        pool.next_entry = pool.in_ahead ? pool.next_entry : 0; // on in the next pattern's matches
        pool.in_ahead = true;
        pthread_mutex_unlock(&pool.lock);
        return;
    }
    pool.stopping = true;
    pthread_cond_broadcast(&pool.moved);
    pthread_mutex_unlock(&pool.lock);
    for (unsigned worker = 0; worker < pool.started; ++worker)
        (void)pthread_join(pool.threads[worker], nullptr);
    pool.started = 0;
    std::free(pool.ahead_pattern); // no worker is left to take them
    pool.ahead_pattern = nullptr;
    if (pool.ahead != nullptr)
        free_listing(pool.ahead);
    pool.ahead = nullptr;
}
