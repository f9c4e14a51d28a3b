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
//   pattern (hint_next_pattern): then they list and warm its matches too, and wait for its search,
//   whose own listing they warm from its second entry, as every search's.
// - One function, take_task, moves the workers' cursor; the copy's side only hands them a listing,
//   tells them where it is, and takes the listing back.
#include "posix/prefetch.h"

#include "posix/files.h"
#include "posix/page_cache.h"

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
// The copy looks whether the tree is cold at entries 0, 1, 2, 4 ... 64, then once in LOOK_EVERY; a
// look passes over at most LOOK_AHEAD entries that are no file. Speed only: a look sooner or later
// starts the same workers at another entry.
constexpr std::size_t LOOK_EVERY = 64;
constexpr std::size_t LOOK_AHEAD = 8;
// The workers learn where the copy is once every so many entries, not at each: fewer wake-ups. Speed
// only: the window's bounds hold wherever they last learnt it.
constexpr std::size_t TELL_EVERY = PREFETCH_WINDOW_FILES / 4;
constexpr std::size_t WORKER_STACK = std::size_t{256} * 1024;
// The descriptors kept for what opens beside the workers once they start, as each room states its
// own: the copy's output and source, the kernel copy's pipe, and the next pattern's listing, which a
// worker makes. Each worker takes one page cache call's.
constexpr long KEPT_DESCRIPTORS = 2 * HANDLE_DESCRIPTORS + KERNEL_COPY_DESCRIPTORS + LISTING_DESCRIPTORS;
constexpr long COUNTED_DESCRIPTORS = 4096; // those above are not counted: room enough below them

// What a worker does next.
enum class task { warm, list_ahead, wait, stop };

struct work_item {
    task what;
    const listing *from = nullptr; // warm: the listing ...
    std::size_t entry = 0;         // ... and its entry
};

// The run's workers and what they warm. The lock guards every field but three: started and threads,
// which only the copy's thread touches, and starved, an atomic that the copy reads without the lock.
// A move of the copy wakes one worker, which wakes the next while there is room.
struct worker_pool {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t moved = PTHREAD_COND_INITIALIZER;   // what the workers may take has changed
    pthread_cond_t settled = PTHREAD_COND_INITIALIZER; // busy has fallen to 0
    const listing *matches = nullptr;                  // the copy's listing; null between two searches
    bool handed = false;                               // matches is new since a worker last took a task
    std::size_t reached = 0;                           // where the copy was when the workers were last told
    // The cursor, which take_task alone writes: the entry a worker takes next, counted through matches
    // and on into ahead.
    std::size_t next_entry = 0;
    unsigned busy = 0;             // workers at a task
    unsigned waiting = 0;          // workers waiting for moved
    char *ahead_pattern = nullptr; // the next pattern, when it lists a folder
    listing *ahead = nullptr;      // its matches, once a worker has listed them
    bool listing_ahead = false;
    bool stopping = false;
    std::atomic<bool> starved{false}; // a worker found no descriptor left: none opens again
    unsigned started = 0;
    pthread_t threads[WORKERS] = {};
};

constinit worker_pool pool;

} // namespace

bool prefetch_starved() {
    return pool.starved.load(std::memory_order_acquire);
}

namespace {

// As many workers as the soft limit on descriptors leaves room for beside those open (one poll tells
// which are) and those kept: none under a low limit.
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
        room = most - KEPT_DESCRIPTORS;
        for (long descriptor = 0; descriptor < most; ++descriptor)
            room -= (probes[descriptor].revents & POLLNVAL) == 0 ? 1 : 0;
    }
    std::free(probes);
    return static_cast<unsigned>(std::clamp(room / PAGE_CACHE_DESCRIPTORS, 0L, static_cast<long>(WORKERS)));
}

// The layer's own copy of the next pattern, when it lists a folder (and storage is there); else null.
char *copy_if_listed(const char *pattern) {
    return pattern != nullptr && lists_folder(pattern) ? strdup(pattern) : nullptr;
}

// The lock is held by each of these.

// What a worker does next: the one writer of the cursor, which moves it past each entry it hands out.
work_item take_task() {
    if (pool.stopping)
        return {task::stop};
    if (pool.matches == nullptr || prefetch_starved())
        return {task::wait};
    if (pool.handed) { // a listing of its own: from its start
        pool.handed = false;
        pool.next_entry = 0;
    }
    // The copy reads the entry it is at, and those behind it, itself.
    pool.next_entry = std::max(pool.next_entry, pool.reached + 1);
    std::size_t entry = pool.next_entry;
    if (entry - pool.reached >= PREFETCH_WINDOW_FILES)
        return {task::wait};
    const listing *from = pool.matches;
    if (entry >= from->count) { // on into the next pattern's matches
        entry -= from->count;
        from = pool.ahead;
        if (from == nullptr && pool.ahead_pattern != nullptr && !pool.listing_ahead) {
            pool.listing_ahead = true;
            return {task::list_ahead};
        }
        if (from == nullptr || entry >= from->count)
            return {task::wait};
    }
    ++pool.next_entry;
    return {task::warm, from, entry};
}

void wait_for_move() {
    ++pool.waiting;
    pthread_cond_wait(&pool.moved, &pool.lock);
    --pool.waiting;
}

void wait_until_settled() {
    while (pool.busy > 0)
        pthread_cond_wait(&pool.settled, &pool.lock);
}

// Hands the workers the copy's listing, the copy at entry at; null takes it back.
void hand_over(const listing *matches, std::size_t at) {
    pool.matches = matches;
    pool.handed = true;
    pool.reached = at;
    pthread_cond_broadcast(&pool.moved);
}

// Drops the next pattern and its listing; no worker is at a task.
void drop_ahead() {
    std::free(pool.ahead_pattern);
    pool.ahead_pattern = nullptr;
    if (pool.ahead != nullptr)
        free_listing(pool.ahead);
    pool.ahead = nullptr;
}

// Does a worker's task, the lock let go meanwhile.
void run_task(const work_item &item) {
    const char *pattern = pool.ahead_pattern; // dropped only while no worker is at a task
    ++pool.busy;
    pthread_mutex_unlock(&pool.lock);
    listing *listed = nullptr;
    bool opened = true;
    if (item.what == task::list_ahead)
        listed = list_matches(pattern);
    else if (item.from->entries[item.entry].regular)
        opened = warm(item.from->directory, name_at(item.from, item.entry));
    pthread_mutex_lock(&pool.lock);
    if (item.what == task::list_ahead) {
        pool.listing_ahead = false;
        pool.ahead = listed;
        if (listed == nullptr) {
            std::free(pool.ahead_pattern); // nothing there: not listed again
            pool.ahead_pattern = nullptr;
        }
        pthread_cond_broadcast(&pool.moved);
    }
    if (!opened)
        pool.starved.store(true, std::memory_order_release);
    if (--pool.busy == 0)
        pthread_cond_broadcast(&pool.settled);
}

void *work(void *) {
    (void)pthread_setname_np(pthread_self(), "append-prefetch"); // what ps -L and top -H show
    pthread_mutex_lock(&pool.lock);
    for (work_item item = take_task(); item.what != task::stop; item = take_task()) {
        if (item.what == task::wait) {
            wait_for_move();
            continue;
        }
        // Speed only: one more worker goes on while there is room.
        if (pool.waiting > 0 && pool.next_entry - pool.reached < PREFETCH_WINDOW_FILES)
            pthread_cond_signal(&pool.moved);
        run_task(item);
    }
    pthread_mutex_unlock(&pool.lock);
    return nullptr;
}

// Takes the copy's listing back once no worker is at a task, and drops the next pattern's: its search
// lists its own. Whether that search is in view, for which the workers wait.
bool take_back() {
    pthread_mutex_lock(&pool.lock);
    hand_over(nullptr, 0);
    wait_until_settled();
    bool next_search = pool.ahead_pattern != nullptr;
    drop_ahead();
    pthread_mutex_unlock(&pool.lock);
    return next_search;
}

// The lock is not held by these.

void start_workers(prefetch *warming, const listing *matches, std::size_t at) {
    unsigned workers = prefetch_starved() ? 0 : workers_within_descriptors();
    if (workers == 0) {
        warming->next_look = matches->count; // the limit stays: looking again tells nothing
        return;
    }
    pthread_mutex_lock(&pool.lock);
    hand_over(matches, at);
    pthread_mutex_unlock(&pool.lock);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return;
    (void)pthread_attr_setstacksize(&attributes, WORKER_STACK);
    while (pool.started < workers && pthread_create(&pool.threads[pool.started], &attributes, work, nullptr) == 0)
        ++pool.started;
    (void)pthread_attr_destroy(&attributes);
    warming->warmed = pool.started > 0;
    warming->told = at;
}

void end_workers() {
    pthread_mutex_lock(&pool.lock);
    pool.stopping = true;
    pthread_cond_broadcast(&pool.moved);
    pthread_mutex_unlock(&pool.lock);
    for (unsigned worker = 0; worker < pool.started; ++worker)
        (void)pthread_join(pool.threads[worker], nullptr);
    pool.started = 0;
    pool.stopping = false; // no worker is left to read it
}

void look(prefetch *warming, const listing *matches, std::size_t at) {
    if (at < warming->next_look)
        return;
    warming->next_look = at == 0 ? 1 : at < LOOK_EVERY ? at * 2 : at + LOOK_EVERY;
    if (matches->count - at <= 1)
        return;
    // Whether the next regular file the copy comes to is in the page cache.
    std::size_t last = std::min(matches->count, at + LOOK_AHEAD);
    std::size_t next = at;
    while (next < last && !matches->entries[next].regular)
        ++next;
    switch (next == last ? cache_state::warm : first_byte_cached(matches->directory, name_at(matches, next))) {
    case cache_state::cold: start_workers(warming, matches, at); break;
    case cache_state::unknown: warming->next_look = matches->count; break; // looking again tells nothing
    case cache_state::warm: break;
    }
}

} // namespace

void prefetch_open(prefetch *warming, const listing *matches) {
    if (pool.started == 0) {
        look(warming, matches, 0);
        return;
    }
    pthread_mutex_lock(&pool.lock); // the workers wait for this search
    hand_over(matches, 0);
    pthread_mutex_unlock(&pool.lock);
    warming->warmed = true;
    warming->told = 0;
}

void prefetch_next_pattern(const char *pattern) {
    pthread_mutex_lock(&pool.lock);
    if (pool.ahead_pattern == nullptr) { // a second hint would free the pattern a worker may be listing
        pool.ahead_pattern = copy_if_listed(pattern);
        pthread_cond_broadcast(&pool.moved); // workers at the listing's end may go on with it
    }
    pthread_mutex_unlock(&pool.lock);
}

void prefetch_copy_at(prefetch *warming, const listing *matches, std::size_t at) {
    if (!warming->warmed) {
        look(warming, matches, at);
        return;
    }
    if (prefetch_starved()) { // the copy's next open must not find the last descriptor taken
        pthread_mutex_lock(&pool.lock);
        wait_until_settled();
        pthread_mutex_unlock(&pool.lock);
        return;
    }
    if (at - warming->told < TELL_EVERY)
        return;
    warming->told = at;
    pthread_mutex_lock(&pool.lock);
    pool.reached = at;
    if (pool.waiting > 0)
        pthread_cond_signal(&pool.moved);
    pthread_mutex_unlock(&pool.lock);
}

void prefetch_close(prefetch *) {
    if (!take_back() && pool.started > 0)
        end_workers();
}

#ifdef APPEND_TEST_HOOKS
void prefetch_reset() {
    (void)take_back();
    end_workers();
    pool.starved.store(false, std::memory_order_release);
}
#endif
