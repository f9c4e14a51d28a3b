// The prefetch's cursor: the window's rules, over a plain record.
#include "posix/cursor.h"

#include <algorithm>
#include <cstring>

namespace {

// Whether two listings hold the same names in the same order: a search of the pattern that the
// workers listed ahead, the folder unchanged meanwhile.
bool same_names(const listing *one, const listing *other) {
    if (one->count != other->count)
        return false;
    for (std::size_t index = 0; index < one->count; ++index)
        if (std::strcmp(name_at(one, index), name_at(other, index)) != 0)
            return false;
    return true;
}

} // namespace

void cursor_start(prefetch_cursor *cursor) {
    cursor->stopping = false;
}

listing *cursor_stop(prefetch_cursor *cursor) {
    cursor->stopping = true;
    listing *kept = cursor->kept;
    cursor->kept = nullptr;
    return kept;
}

listing *cursor_hand(prefetch_cursor *cursor, const listing *matches) {
    listing *kept = cursor->kept;
    if (matches == nullptr) {
        // What the workers took past this listing's end: next_entry passes it only into the next
        // pattern's matches, once they are listed under this hand (a list task never outlives one).
        bool past = cursor->matches != nullptr && cursor->next_entry > cursor->matches->count;
        cursor->kept_taken = past ? cursor->next_entry - cursor->matches->count : 0;
        cursor->first_entry = 0;
    } else {
        // Those the workers warmed already are not warmed twice.
        cursor->first_entry = kept != nullptr && same_names(kept, matches) ? cursor->kept_taken : 0;
        cursor->kept = nullptr;
        cursor->kept_taken = 0;
    }
    cursor->matches = matches;
    ++cursor->hands;
    return matches == nullptr ? nullptr : kept;
}

bool cursor_moved(prefetch_cursor *cursor, std::size_t at) {
    cursor->reached = at;
    return cursor->matches != nullptr;
}

bool cursor_next_pattern(prefetch_cursor *cursor, bool lists_folder) {
    if (cursor->ahead_is != ahead_state::none || !lists_folder)
        return false;
    cursor->ahead_is = ahead_state::wanted;
    return true;
}

work_item cursor_take(prefetch_cursor *cursor) {
    if (cursor->stopping)
        return {task::stop};
    if (cursor->matches == nullptr)
        return {task::wait};
    if (cursor->taken_hands != cursor->hands) { // a listing of its own: from its start
        cursor->taken_hands = cursor->hands;
        cursor->next_entry = cursor->first_entry;
    }
    // The copy reads the entry it is at, and those behind it, itself.
    cursor->next_entry = std::max(cursor->next_entry, cursor->reached + 1);
    std::size_t entry = cursor->next_entry;
    if (entry - cursor->reached >= PREFETCH_WINDOW_FILES)
        return {task::wait};
    const listing *from = cursor->matches;
    if (entry >= from->count) { // on into the next pattern's matches
        entry -= from->count;
        if (cursor->ahead_is == ahead_state::wanted) {
            cursor->ahead_is = ahead_state::listing;
            ++cursor->busy;
            ++cursor->holding;
            return {task::list_ahead, nullptr, 0, false, true};
        }
        if (cursor->ahead_is != ahead_state::listed || entry >= cursor->ahead->count)
            return {task::wait};
        from = cursor->ahead;
    }
    ++cursor->next_entry;
    ++cursor->busy;
    bool holds_copy = from == cursor->matches;
    cursor->holding += holds_copy ? 1 : 0;
    return {task::warm, from, entry, cursor->next_entry - cursor->reached < PREFETCH_WINDOW_FILES, holds_copy};
}

task_done cursor_done(prefetch_cursor *cursor, const work_item &item, listing *listed) {
    bool ahead = item.what == task::list_ahead;
    if (ahead) {
        cursor->ahead = listed;
        cursor->ahead_is = listed != nullptr ? ahead_state::listed : ahead_state::empty;
    }
    cursor->holding -= item.holds_copy ? 1 : 0;
    return {--cursor->busy == 0, item.holds_copy && cursor->holding == 0, ahead};
}

dropped_ahead cursor_drop_ahead(prefetch_cursor *cursor) {
    bool listed = cursor->ahead_is == ahead_state::listed;
    dropped_ahead dropped{listed && cursor->kept == nullptr ? nullptr : cursor->ahead,
                          listed || cursor->ahead_is == ahead_state::wanted};
    if (listed && cursor->kept == nullptr)
        cursor->kept = cursor->ahead; // its search comes next, and is handed over
    cursor->ahead = nullptr;
    cursor->ahead_is = ahead_state::none;
    return dropped;
}
