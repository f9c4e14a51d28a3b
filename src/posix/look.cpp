// When the copy looks whether the tree is cold, and the look itself.
#include "posix/look.h"

#include "posix/page_cache.h"

#include <algorithm>

bool look_due(look_schedule *looks, std::size_t at) {
    if (at < looks->next_look)
        return false;
    looks->next_look = at == 0 ? 1 : at < LOOK_EVERY ? at * 2 : at + LOOK_EVERY;
    return true;
}

bool look_cold(look_schedule *looks, const listing *matches, std::size_t at) {
    if (!look_due(looks, at) || matches->count - at <= 1)
        return false;
    // Whether the next regular file the copy comes to is in the page cache.
    std::size_t last = std::min(matches->count, at + LOOK_AHEAD);
    std::size_t next = at;
    while (next < last && !matches->entries[next].regular)
        ++next;
    if (next == last)
        return false;
    switch (first_byte_cached(matches->directory, name_at(matches, next))) {
    case cache_state::cold: return true;
    case cache_state::unknown: look_no_more(looks, matches); return false;
    case cache_state::warm: return false;
    }
    return false;
}

void look_no_more(look_schedule *looks, const listing *matches) {
    looks->next_look = matches->count;
}
