// The POSIX layer's prefetch: warms the page cache for the matches a search's copy comes to next.
#pragma once

#include "posix/listing.h"

#include <cstddef>

// How far ahead of the copy the prefetch may go, in entries.
constexpr std::size_t PREFETCH_WINDOW_FILES = 128;

struct prefetch_workers;

// One search's prefetch: when it next looks whether the tree is cold, the pattern searched after
// it, and its workers once the tree turned out to be cold.
struct prefetch {
    std::size_t next_look = 0;
    char *next_pattern = nullptr; // its own copy, until workers take it
    prefetch_workers *workers = nullptr;
};

// The copy is at the first entry of a listing that pattern made: takes over the workers that
// wait for this pattern's search, or looks whether the tree is in the page cache.
void prefetch_open(prefetch *warming, const listing *matches, const char *pattern);
// The pattern that is searched after this one; null when none is. The workers list and warm it
// once they reach this listing's end.
void prefetch_next_pattern(prefetch *warming, const char *pattern);
// The copy has moved on to entry at: starts the warming when the entry is not in the page cache,
// and moves its window along.
void prefetch_follow(prefetch *warming, const listing *matches, std::size_t at);
// Stops the warming of a listing that its search closes; its workers finish the file in hand
// first. When a pattern follows, the workers wait for its search instead of ending.
void prefetch_stop(prefetch *warming, const listing *matches);
