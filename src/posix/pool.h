// The prefetch's workers: the threads, the lock and the wake-ups around the cursor, which they call
// under the lock; each task's warming or listing runs with the lock let go.
#pragma once

#include "posix/cursor.h"
#include "posix/listing.h"

#include <cstddef>
#include <pthread.h>

// Enough opens in flight to keep a disk's queue busy: on a cold ext4 tree 8 take the time 16 take.
constexpr unsigned WORKERS = 8;

// Each field's writer is named beside it; the lock guards every field but started and threads.
struct worker_pool {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t moved = PTHREAD_COND_INITIALIZER;   // what the workers may take has changed
    pthread_cond_t settled = PTHREAD_COND_INITIALIZER; // no worker is at a task, or holds the copy's listing
    prefetch_cursor cursor;                            // the cursor's own operations, under the lock
    char *pattern = nullptr; // the next pattern's copy, which a worker lists: pool_next_pattern, pool_take_back
    unsigned waiting = 0;    // workers waiting for moved: wait_for_move, under the lock
    // The copy's thread alone, without the lock: pool_start and pool_end.
    unsigned started = 0;
    pthread_t threads[WORKERS] = {};
};

// Starts up to workers threads that warm matches ahead of the copy, at entry at; gives how many
// started. No thread of the pool may be running.
unsigned pool_start(worker_pool *pool, const listing *matches, std::size_t at, unsigned workers);
// Hands the running workers a new search's listing, the copy at its first entry, once the warms of
// the kept listing have ended. When the two hold the same names, they go on where they were in it.
void pool_hand(worker_pool *pool, const listing *matches);
// The copy has come to entry at.
void pool_moved(worker_pool *pool, std::size_t at);
// The pattern searched after this one: the workers list and warm it past the listing's end.
void pool_next_pattern(worker_pool *pool, const char *pattern);
// Takes the copy's listing back once no worker holds it or lists. The next pattern's listing is
// kept, its warms going on, until the next hand (its search lists its own, and the two are compared
// there). Whether that search is in view, for which the workers wait.
bool pool_take_back(worker_pool *pool);
// Ends the workers and joins them; the listing must have been taken back.
void pool_end(worker_pool *pool);
