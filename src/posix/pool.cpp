// The prefetch's workers: threads that take tasks from the cursor and warm the page cache.
#include "posix/pool.h"

#include "posix/page_cache.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t WORKER_STACK = std::size_t{256} * 1024;

// A listing that the cursor let go of is freed with the lock let go: closing its folder is a call.
void free_if_kept(listing *kept) {
    if (kept != nullptr)
        free_listing(kept);
}

void wait_for_move(worker_pool *pool) {
    ++pool->waiting;
    pthread_cond_wait(&pool->moved, &pool->lock);
    --pool->waiting;
}

// Does a worker's task with the lock let go, and gives the cursor its end.
void run_task(worker_pool *pool, const work_item &item) {
    const char *pattern = pool->pattern; // freed only while no worker is at a task
    pthread_mutex_unlock(&pool->lock);
    listing *listed = nullptr;
    if (item.what == task::list_ahead)
        listed = list_matches(pattern);
    else if (item.from->entries[item.entry].regular)
        warm(item.from->directory, name_at(item.from, item.entry));
    pthread_mutex_lock(&pool->lock);
    task_done done = cursor_done(&pool->cursor, item, listed);
    if (done.ahead)
        pthread_cond_broadcast(&pool->moved);
    if (done.settled || done.let_go)
        pthread_cond_broadcast(&pool->settled);
}

void *work(void *argument) {
    auto *pool = static_cast<worker_pool *>(argument);
    (void)pthread_setname_np(pthread_self(), "append-prefetch"); // what ps -L and top -H show
    pthread_mutex_lock(&pool->lock);
    for (work_item item = cursor_take(&pool->cursor); item.what != task::stop; item = cursor_take(&pool->cursor)) {
        if (item.what == task::wait) {
            wait_for_move(pool);
            continue;
        }
        // Speed only: one more worker goes on while there is room, and wakes the next.
        if (item.more && pool->waiting > 0)
            pthread_cond_signal(&pool->moved);
        run_task(pool, item);
    }
    pthread_mutex_unlock(&pool->lock);
    return nullptr;
}

} // namespace

unsigned pool_start(worker_pool *pool, const listing *matches, std::size_t at, unsigned workers) {
    pthread_mutex_lock(&pool->lock);
    cursor_start(&pool->cursor);
    listing *kept = cursor_hand(&pool->cursor, matches);
    (void)cursor_moved(&pool->cursor, at);
    pthread_mutex_unlock(&pool->lock);
    free_if_kept(kept);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return 0;
    (void)pthread_attr_setstacksize(&attributes, WORKER_STACK);
    while (pool->started < workers && pool->started < WORKERS &&
           pthread_create(&pool->threads[pool->started], &attributes, work, pool) == 0)
        ++pool->started;
    (void)pthread_attr_destroy(&attributes);
    return pool->started;
}

void pool_hand(worker_pool *pool, const listing *matches) {
    pthread_mutex_lock(&pool->lock);
    // Warms of the kept listing, let run past the take back, end before it is freed: by now, while
    // the search listed its folder, most have.
    while (pool->cursor.busy > 0)
        pthread_cond_wait(&pool->settled, &pool->lock);
    listing *kept = cursor_hand(&pool->cursor, matches);
    (void)cursor_moved(&pool->cursor, 0);
    pthread_cond_broadcast(&pool->moved);
    pthread_mutex_unlock(&pool->lock);
    free_if_kept(kept);
}

void pool_moved(worker_pool *pool, std::size_t at) {
    pthread_mutex_lock(&pool->lock);
    if (cursor_moved(&pool->cursor, at) && pool->waiting > 0)
        pthread_cond_signal(&pool->moved);
    pthread_mutex_unlock(&pool->lock);
}

void pool_next_pattern(worker_pool *pool, const char *pattern) {
    pthread_mutex_lock(&pool->lock);
    // A second name would free the pattern a worker may be listing: the cursor takes one a search.
    bool folder = pattern != nullptr && pool->pattern == nullptr && lists_folder(pattern);
    char *copy = folder ? strdup(pattern) : nullptr;
    if (cursor_next_pattern(&pool->cursor, copy != nullptr)) {
        pool->pattern = copy;
        pthread_cond_broadcast(&pool->moved); // workers at the listing's end may go on with it
    } else {
        std::free(copy);
    }
    pthread_mutex_unlock(&pool->lock);
}

bool pool_take_back(worker_pool *pool) {
    pthread_mutex_lock(&pool->lock);
    (void)cursor_hand(&pool->cursor, nullptr); // the hand that takes back gives no listing
    // Warms of the next pattern's matches go on: the copy lists that folder meanwhile.
    while (pool->cursor.holding > 0)
        pthread_cond_wait(&pool->settled, &pool->lock);
    dropped_ahead dropped = cursor_drop_ahead(&pool->cursor);
    while (dropped.ahead != nullptr && pool->cursor.busy > 0) // one not kept may still be warmed
        pthread_cond_wait(&pool->settled, &pool->lock);
    std::free(pool->pattern);
    pool->pattern = nullptr;
    pthread_mutex_unlock(&pool->lock);
    if (dropped.ahead != nullptr)
        free_listing(dropped.ahead);
    return dropped.next_search;
}

void pool_end(worker_pool *pool) {
    pthread_mutex_lock(&pool->lock); // a worker between its take and its wait must not miss the stop
    listing *kept = cursor_stop(&pool->cursor);
    pthread_cond_broadcast(&pool->moved);
    pthread_mutex_unlock(&pool->lock);
    for (unsigned worker = 0; worker < pool->started; ++worker)
        (void)pthread_join(pool->threads[worker], nullptr);
    pool->started = 0;
    free_if_kept(kept); // no worker is left to warm it
}
