// The POSIX layer's listings: the matches of one pattern, gathered and sorted by byte value.
#pragma once

#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <dirent.h>

// One match: where its name starts in the listing's names, and what it is.
struct listing_entry {
    std::uint64_t key; // the name's first 8 bytes as one big-endian number: most comparisons of a sort
    std::size_t offset;
    DWORD attributes;
    bool regular; // the listing saw a regular file, the only kind the prefetch touches
};

struct listing {
    char *names;            // every matched name, each with its NUL
    listing_entry *entries; // in byte order of their names
    std::size_t count;
    std::size_t names_size;   // bytes of names in use
    std::size_t names_room;   // bytes obtained for names
    std::size_t entries_room; // entries obtained
    DIR *folder;              // the listed directory, kept open for the prefetch; null for a single name
    int directory;            // its descriptor; -1 for a single name
};

// The longest name a listing holds: what a search record's cFileName holds with its NUL.
constexpr std::size_t LONGEST_NAME = sizeof WIN32_FIND_DATAA::cFileName - 1;

// The descriptors that a listing takes from list_matches to free_listing: its directory's, one
// throughout.
constexpr long LISTING_DESCRIPTORS = 1;

// Whether pattern lists a folder: its last component holds a wildcard. Otherwise it is looked up as
// the one name it is, and nothing of it is warmed.
bool lists_folder(const char *pattern);
// The matches of pattern, gathered and sorted; null when there are none.
listing *list_matches(const char *pattern);
// Closes the directory a listing keeps open and frees it.
void free_listing(listing *matches);

// The name of a listing's entry.
inline const char *name_at(const listing *matches, std::size_t index) {
    return matches->names + matches->entries[index].offset;
}
