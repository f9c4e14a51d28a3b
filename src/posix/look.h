// When a search's copy looks whether the tree is cold: at entries 0, 1, 2, 4 ... 64, then once in
// LOOK_EVERY, each look a one-byte read of the next regular file that does not wait for the disk.
#pragma once

#include "posix/listing.h"

#include <cstddef>

// Speed only: a look sooner or later starts the same workers at another entry.
constexpr std::size_t LOOK_EVERY = 64;
// A look passes over at most so many entries that are no file.
constexpr std::size_t LOOK_AHEAD = 8;

// One search's looks, which look_cold and look_no_more alone write, on the copy's thread.
struct look_schedule {
    std::size_t next_look = 0; // the entry of the next look
};

// Whether a look is due at entry at, moving the next one on; look_cold makes it.
bool look_due(look_schedule *looks, std::size_t at);
// Whether the copy, at entry at of matches, comes to a cold tree: a look when one is due and the
// tree's files are not the last. A file system that cannot say ends the looks.
bool look_cold(look_schedule *looks, const listing *matches, std::size_t at);
// No later look of this search tells anything more.
void look_no_more(look_schedule *looks, const listing *matches);
