// The POSIX layer's prefetch: warms the page cache for the matches a search's copy comes to next.
#pragma once

#include "posix/cursor.h"
#include "posix/listing.h"
#include "posix/look.h"

#include <cstddef>

// One search's side of the prefetch, which only the copy's thread touches.
struct prefetch {
    look_schedule looks;  // when it next looks whether the tree is cold: look.cpp
    bool warmed = false;  // the run's workers warm its listing: prefetch_open, start_workers
    std::size_t told = 0; // where it last told them the copy was: prefetch_open, start_workers, prefetch_copy_at
};

// The handles that the copy holds open at once, each of them a file handle's descriptors, beside
// which the workers take only what the limit leaves. Until it is said, no worker starts.
void prefetch_handles_held(long handles);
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
