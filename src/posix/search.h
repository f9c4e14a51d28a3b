// The POSIX layer's searches: FindFirstFileA, FindNextFileA and FindClose walk a listing, and
// the prefetch warms what comes next.
#pragma once

#include "posix/listing.h"
#include "posix/posix.h"
#include "posix/prefetch.h"

#include <cstddef>
#include <type_traits>

struct search_record : handle_record {
    listing *matches = nullptr;
    std::size_t next = 0; // the entry FindFirstFileA or the last FindNextFileA gave
    bool folder = false;  // the pattern lists a folder: only then is the prefetch asked
    prefetch warming;     // the prefetch's side of this search
};
static_assert(std::is_trivially_destructible_v<search_record>, "a closed search is freed without its destructor");
