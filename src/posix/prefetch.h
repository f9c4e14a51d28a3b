// The POSIX layer's prefetch: warms the page cache for the matches a search's copy comes to next.
#pragma once

#include "posix/listing.h"

#include <cstddef>

// How far ahead of the copy the prefetch may go, in entries.
constexpr std::size_t PREFETCH_WINDOW_FILES = 128;

// One search's side of the prefetch, which only the copy's thread touches: when it next looks whether
// the tree is cold, whether the run's workers warm its listing, and where it last told them the copy was.
struct prefetch {
    std::size_t next_look = 0;
    bool warmed = false;
    std::size_t told = 0;
};

// The copy is at the first entry of a listing of a folder: the run's workers, when they wait for
// this search, warm it from its second entry on; otherwise the search looks whether the tree is in
// the page cache.
void prefetch_open(prefetch *warming, const listing *matches);
// The pattern that is searched after this one; null when none is. The workers list and warm it
// once they reach this listing's end. One hint a search.
void prefetch_next_pattern(const char *pattern);
// The copy has come to entry at: starts the workers when that entry is not in the page cache, and
// moves their window along.
void prefetch_copy_at(prefetch *warming, const listing *matches, std::size_t at);
// The search closes its listing: no worker touches it any more, each finishing the file in hand
// first. The workers then wait for the next pattern's search, or end when none is in view.
void prefetch_close(prefetch *warming);
// Whether a worker has found no descriptor left, after which none opens again.
bool prefetch_starved();

#ifdef APPEND_TEST_HOOKS
// In the layer's test build only: ends the workers and forgets that one starved, as at the start of
// a run, so that no test leaves the pool to the next. No search may be open.
void prefetch_reset();
#endif
