// The prefetch's cursor: which entry the workers warm next, within a window ahead of the copy. A plain
// record with no threads and no system calls; the pool (pool.cpp) calls it under its lock.
#pragma once

#include "posix/listing.h"

#include <cstddef>

// How far ahead of the copy the prefetch may go, in entries.
constexpr std::size_t PREFETCH_WINDOW_FILES = 128;

// Where the next pattern's listing stands.
enum class ahead_state {
    none,    // no next pattern, or one that lists no folder
    wanted,  // named, and no worker has listed it yet
    listing, // a worker lists it
    listed,  // its matches are in ahead
    empty,   // it matched nothing: not listed again
};

// Each field is written by the operations named beside it, and by no one else.
struct prefetch_cursor {
    const listing *matches = nullptr;         // the copy's listing, null between two searches: cursor_hand
    std::size_t hands = 0;                    // listings handed over so far: cursor_hand
    std::size_t taken_hands = 0;              // the hand that next_entry counts in: cursor_take
    std::size_t first_entry = 0;              // where next_entry starts in the listing handed over: cursor_hand
    std::size_t reached = 0;                  // where the copy was when the workers were last told: cursor_moved
    std::size_t next_entry = 0;               // the entry handed out next, through matches on into ahead: cursor_take
    ahead_state ahead_is = ahead_state::none; // cursor_next_pattern, cursor_take, cursor_done, cursor_drop_ahead
    listing *ahead = nullptr;                 // the next pattern's matches: cursor_done, cursor_drop_ahead
    // The next pattern's matches once the copy's listing was taken back, kept until the next hand to
    // tell whether its search lists the same, and how many of them the workers had taken then.
    listing *kept = nullptr;    // cursor_drop_ahead, cursor_hand, cursor_stop
    std::size_t kept_taken = 0; // cursor_hand
    unsigned busy = 0;          // workers at a task: cursor_take, cursor_done
    unsigned holding = 0;       // those of them that hold the copy's listing or list: cursor_take, cursor_done
    bool stopping = false;      // the workers end: cursor_start, cursor_stop
};

// What a worker does next.
enum class task { warm, list_ahead, wait, stop };

struct work_item {
    task what;
    const listing *from = nullptr; // warm: the listing ...
    std::size_t entry = 0;         // ... and its entry
    bool more = false;             // another worker may take a task too
    bool holds_copy = false;       // it holds the copy's listing, or the next pattern that it lists
};

// A new run of the workers, none at a task yet.
void cursor_start(prefetch_cursor *cursor);
// The workers end, each after the task in hand. Gives the listing kept for the next hand, to be
// freed; null when none was kept.
listing *cursor_stop(prefetch_cursor *cursor);
// The copy's listing is handed over (null takes it back). The workers start again from its start, or,
// when it holds the names of the next pattern's listing that they were warming, where they were in
// that one. Gives the listing kept for that comparison, to be freed; null when none was kept.
listing *cursor_hand(prefetch_cursor *cursor, const listing *matches);
// The copy has come to entry at of its listing; true when that lets the workers take more.
bool cursor_moved(prefetch_cursor *cursor, std::size_t at);
// The driver named the next pattern, which lists a folder or not; true when the workers are to list
// it once they reach the copy's listing's end. One name a search: a later one is not taken.
bool cursor_next_pattern(prefetch_cursor *cursor, bool lists_folder);
// A worker's next task: the one move of next_entry, never behind the copy nor a window past it.
work_item cursor_take(prefetch_cursor *cursor);

// What a task's end changed.
struct task_done {
    bool settled; // no worker is at a task now
    bool let_go;  // nor does any hold the copy's listing, or list: it may be taken back
    bool ahead;   // the next pattern's listing came in: the waiting workers may go on with it
};
// A worker's task is done; listed is the next pattern's listing of a list_ahead task (null when it
// matched nothing), and the cursor holds it from here until cursor_drop_ahead.
task_done cursor_done(prefetch_cursor *cursor, const work_item &item, listing *listed);

// What the cursor let go of once the copy's listing was taken back and no worker holds it or lists.
// Warms of the next pattern's matches may still be under way: that listing is kept, for the next hand.
struct dropped_ahead {
    listing *ahead;   // to be freed: a listing the cursor does not keep for the next hand
    bool next_search; // a next pattern with matches was named: its search comes
};
dropped_ahead cursor_drop_ahead(prefetch_cursor *cursor);
