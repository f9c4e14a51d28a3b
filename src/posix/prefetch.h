// The POSIX layer's prefetch: warms the page cache for the matches a search's copy comes to next.
#pragma once

#include "posix/listing.h"

#include <cstddef>

// How far ahead of the copy the prefetch may go, in entries.
constexpr std::size_t PREFETCH_WINDOW_FILES = 128;

// One search's side of the prefetch: when it next looks whether the tree is cold, and whether the
// run's workers warm its listing.
struct prefetch {
    std::size_t next_look = 0;
    bool warmed = false;
};

// The copy is at the first entry of a listing that pattern made: the run's workers, when they wait
// for this search, warm it from there; otherwise the search looks whether the tree is in the page
// cache.
void prefetch_open(prefetch *search, const listing *matches, const char *pattern);
// The pattern that is searched after this one; null when none is. The workers list and warm it
// once they reach this listing's end.
void prefetch_next_pattern(const char *pattern);
// The copy has come to entry at: starts the workers when that entry is not in the page cache, and
// moves their window along.
void prefetch_copy_at(prefetch *search, const listing *matches, std::size_t at);
// The search closes its listing: no worker touches it any more, each finishing the file in hand
// first. The workers then wait for the next pattern's search, or end when none is in view.
void prefetch_close(prefetch *search);
// Whether a worker has found no descriptor left, after which none opens again.
bool prefetch_starved();
