// The POSIX layer's prefetch: while a search's matches are copied one after another, worker threads
// warm the page cache for the next ones, so a cold tree costs about its slowest reads, not their sum.
//
// - It starts once the entry the copy comes to is not in the page cache (look.cpp), so a warm tree is
//   copied as without it.
// - It opens only regular files, locks nothing and reads nothing into the process (the kernel reads
//   ahead), so the copy's bytes, order and failures stay its own; nor does it take the copy's
//   descriptors: its workers are as many as the soft RLIMIT_NOFILE leaves room for (budget.cpp).
// - It stays PREFETCH_WINDOW_FILES entries ahead of the copy at most (cursor.cpp), and warms only the
//   start of each file (page_cache.cpp): a huge tree neither floods the cache nor grows memory.
// - The run has one pool of workers (pool.cpp). They end at a search's close, unless the driver named
//   the next pattern (hint_next_pattern): then they list and warm its matches too, and wait for its
//   search, whose own listing they warm on from where they were in theirs when the two hold the same
//   names (a small folder is then warmed once, not twice), else from its second entry.
#include "posix/prefetch.h"

#include "posix/budget.h"
#include "posix/files.h"
#include "posix/page_cache.h"
#include "posix/pool.h"

namespace {

// The workers learn where the copy is once every so many entries, not at each: fewer wake-ups. Speed
// only: the window's bounds hold wherever they last learnt it.
constexpr std::size_t TELL_EVERY = PREFETCH_WINDOW_FILES / 4;

// The run's one pool, and what the copy said it holds: the copy's thread alone writes handles_held
// (prefetch_handles_held); -1 until it is said.
constinit worker_pool pool;
constinit long handles_held = -1;

// What may open beside the workers once they start, as each room states its own: the copy's handles,
// the kernel copy's pipe, and the next pattern's listing, which a worker makes.
long kept_descriptors() {
    return handles_held * HANDLE_DESCRIPTORS + KERNEL_COPY_DESCRIPTORS + LISTING_DESCRIPTORS;
}

void start_workers(prefetch *warming, const listing *matches, std::size_t at) {
    unsigned workers =
        handles_held < 0 ? 0 : workers_within_descriptors(kept_descriptors(), PAGE_CACHE_DESCRIPTORS, WORKERS);
    if (workers == 0 || pool_start(&pool, matches, at, workers) == 0) {
        look_no_more(&warming->looks, matches); // the limit stays: looking again tells nothing
        return;
    }
    warming->warmed = true;
    warming->told = at;
}

} // namespace

void prefetch_handles_held(long handles) {
    handles_held = handles;
}

void prefetch_open(prefetch *warming, const listing *matches) {
    if (pool.started == 0) {
        if (look_cold(&warming->looks, matches, 0))
            start_workers(warming, matches, 0);
        return;
    }
    pool_hand(&pool, matches); // the workers wait for this search
    warming->warmed = true;
    warming->told = 0;
}

void prefetch_next_pattern(const char *pattern) {
    pool_next_pattern(&pool, pattern);
}

void prefetch_copy_at(prefetch *warming, const listing *matches, std::size_t at) {
    if (!warming->warmed) {
        if (look_cold(&warming->looks, matches, at))
            start_workers(warming, matches, at);
        return;
    }
    if (at - warming->told < TELL_EVERY)
        return;
    warming->told = at;
    pool_moved(&pool, at);
}

void prefetch_close(prefetch *) {
    if (!pool_take_back(&pool) && pool.started > 0)
        pool_end(&pool);
}
