// The prefetch's cursor, row by row: what the workers are given to warm as the copy moves, a listing is
// handed over and taken back, and the next pattern is listed; no thread, no file, no clock.
#include "posix/cursor.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Listings of so many entries, known by a letter; the cursor reads their counts, and their names
// where it compares two. D holds C's names, as a second listing of C's folder would; E as many others.
// Each is made in place and never copied: its record points into the names and entries beside it.
struct named_listing {
    std::string names;
    std::vector<listing_entry> entries;
    listing record{};
    named_listing(std::size_t count, char stem) {
        for (std::size_t index = 0; index < count; ++index) {
            entries.push_back({0, names.size(), 0, true});
            names += stem + std::to_string(index);
            names += '\0';
        }
        record = listing{names.data(), entries.data(), count, names.size(), 0, 0, nullptr, -1};
    }
};
named_listing a_listing(600, 'a');
named_listing b_listing(3, 'b');
named_listing c_listing(40, 'c');
named_listing d_listing(40, 'c');
named_listing e_listing(40, 'e');

listing *listing_named(char letter) {
    switch (letter) {
    case 'A': return &a_listing.record;
    case 'B': return &b_listing.record;
    case 'C': return &c_listing.record;
    case 'D': return &d_listing.record;
    case 'E': return &e_listing.record;
    default: return nullptr;
    }
}

char letter_of(const listing *matches) {
    for (char letter : std::string("ABCDE"))
        if (matches == listing_named(letter))
            return letter;
    return '?';
}

// Runs a row's steps, separated by ';', and gives what they said, separated by ' ':
//   hand X / hand -     cursor_hand with listing X, or taking it back; "freed Y" when it lets go of
//                       the listing Y that it kept
//   at N                cursor_moved; says "woken" when the workers may take more
//   next yes / next no  cursor_next_pattern of a pattern that lists a folder, or not; "named" when taken
//   take                cursor_take until it gives no warm task: the entries warmed, "A1-A127", then
//                       "full" when the last of them left no room for another worker, then "wait",
//                       "stop" or "list" (a task of listing the next pattern)
//   listed X / listed - the list task ends with listing X, or with nothing; "in" when the waiting
//                       workers are to go on
//   done / done X       every warm task taken so far ends, or those of listing X; "let go" when the
//                       copy's listing is held by none then, nor is the next pattern listed, and
//                       "settled" when no worker is left at a task; else "busy"
//   drop                cursor_drop_ahead: "search" when the next pattern's search comes, "freed X"
//   start / stop        cursor_start, cursor_stop
std::string run(const std::string &steps) {
    prefetch_cursor cursor;
    std::vector<work_item> warms;
    work_item listing_task{task::wait};
    std::ostringstream said;
    std::istringstream in(steps);
    for (std::string step; std::getline(in, step, ';');) {
        std::istringstream words(step);
        std::string verb, what;
        words >> verb >> what;
        if (verb == "hand") {
            const listing *kept = cursor_hand(&cursor, listing_named(what[0]));
            said << (kept != nullptr ? std::string("freed ") + letter_of(kept) + " " : "");
        } else if (verb == "at") {
            said << (cursor_moved(&cursor, std::stoul(what)) ? "woken " : "");
        } else if (verb == "next") {
            said << (cursor_next_pattern(&cursor, what == "yes") ? "named " : "");
        } else if (verb == "take") {
            // The warm tasks as runs of entries in a row of one listing: "A1-A127".
            struct entries {
                const listing *from;
                std::size_t first, last;
            };
            std::vector<entries> runs;
            work_item item = cursor_take(&cursor);
            bool more = true;
            for (; item.what == task::warm; item = cursor_take(&cursor)) {
                if (runs.empty() || runs.back().from != item.from || runs.back().last + 1 != item.entry)
                    runs.push_back({item.from, item.entry, item.entry});
                runs.back().last = item.entry;
                more = item.more;
                warms.push_back(item);
            }
            for (const entries &run : runs) {
                said << letter_of(run.from) << run.first;
                if (run.last != run.first)
                    said << '-' << letter_of(run.from) << run.last;
                said << ' ';
            }
            said << (more ? "" : "full ");
            if (item.what == task::list_ahead)
                listing_task = item;
            said << (item.what == task::wait ? "wait " : item.what == task::stop ? "stop " : "list ");
        } else if (verb == "listed") {
            said << (cursor_done(&cursor, listing_task, listing_named(what[0])).ahead ? "in " : "");
        } else if (verb == "done") {
            // In the order taken: those of the one listing named, or all.
            bool let_go = false, settled = false;
            std::vector<work_item> left;
            for (const work_item &item : warms) {
                if (!what.empty() && item.from != listing_named(what[0])) {
                    left.push_back(item);
                    continue;
                }
                task_done done = cursor_done(&cursor, item, nullptr);
                let_go = let_go || done.let_go;
                settled = done.settled;
            }
            warms = left;
            said << (let_go ? "let go " : "") << (settled ? "settled " : "") << (let_go || settled ? "" : "busy ");
        } else if (verb == "drop") {
            dropped_ahead dropped = cursor_drop_ahead(&cursor);
            said << (dropped.next_search ? "search " : "")
                 << (dropped.ahead != nullptr ? std::string("freed ") + letter_of(dropped.ahead) + " " : "");
        } else if (verb == "start") {
            cursor_start(&cursor);
        } else if (verb == "stop") {
            const listing *kept = cursor_stop(&cursor);
            said << (kept != nullptr ? std::string("freed ") + letter_of(kept) + " " : "");
        } else {
            ADD_FAILURE() << "no such step: " << step;
        }
    }
    std::string text = said.str();
    return text.empty() ? text : text.substr(0, text.size() - 1);
}

struct cursor_case {
    const char *name;
    const char *steps;
    const char *said;
};

void PrintTo(const cursor_case &c, std::ostream *out) {
    *out << c.name;
}

class cursor_cases : public testing::TestWithParam<cursor_case> {};

TEST_P(cursor_cases, the_workers_are_given_what_the_row_says) {
    const cursor_case &c = GetParam();
    EXPECT_EQ(run(c.steps), c.said) << c.steps;
}

// A (600 entries) is the copy's listing; B (3) a short one; C (40) the next pattern's, D the same
// names listed again by its search, E (40) other names.
INSTANTIATE_TEST_SUITE_P(
    table, cursor_cases,
    testing::Values(
        // The entry the copy is at, and those behind it, are its own; the window ends 127 past it.
        cursor_case{"nothing_behind_the_copy_nor_past_the_window", "hand A; at 0; take", "woken A1-A127 full wait"},
        cursor_case{"the_window_starts_where_the_copy_was_handed_over", "hand A; at 10; take",
                    "woken A11-A137 full wait"},
        cursor_case{"the_window_moves_with_the_copy", "hand A; at 0; take; at 64; take",
                    "woken A1-A127 full wait woken A128-A191 full wait"},
        cursor_case{"a_copy_that_outran_the_workers_is_followed_from_where_it_is", "hand A; at 0; take; at 300; take",
                    "woken A1-A127 full wait woken A301-A427 full wait"},
        cursor_case{"a_copy_that_outran_half_a_window_of_work_skips_what_it_passed", "hand A; at 0; take; at 100; take",
                    "woken A1-A127 full wait woken A128-A227 full wait"},
        cursor_case{"a_copy_that_has_not_moved_gives_nothing_more", "hand A; at 0; take; at 0; take",
                    "woken A1-A127 full wait woken wait"},
        // The listing's end without a next pattern, or with one that lists no folder.
        cursor_case{"the_listing_s_end_without_a_next_pattern", "hand B; at 0; take", "woken B1-B2 wait"},
        cursor_case{"a_next_pattern_that_lists_no_folder", "hand B; at 0; next no; take", "woken B1-B2 wait"},
        // The next pattern's listing: made once, by one worker, then warmed on from its first entry.
        cursor_case{"the_next_pattern_is_listed_at_the_listing_s_end_and_warmed_from_its_start",
                    "hand B; at 0; next yes; take; listed C; take", "woken named B1-B2 list in C0-C39 wait"},
        cursor_case{"the_next_pattern_is_listed_once_while_a_worker_lists_it", "hand B; at 0; next yes; take; take",
                    "woken named B1-B2 list wait"},
        cursor_case{"the_next_pattern_s_listing_keeps_to_the_window", "hand A; at 500; next yes; take; listed C; take",
                    "woken named A501-A599 list in C0-C27 full wait"},
        cursor_case{"a_second_next_pattern_is_not_taken", "hand B; at 0; next yes; next yes; take",
                    "woken named B1-B2 list"},
        cursor_case{"a_next_pattern_named_once_the_workers_wait_at_the_end", "hand B; at 0; take; next yes; take",
                    "woken B1-B2 wait named list"},
        cursor_case{"a_next_pattern_that_matched_nothing_is_not_listed_again",
                    "hand B; at 0; next yes; take; listed -; take; drop", "woken named B1-B2 list in wait"},
        // Taking back: the next pattern's listing is let go of, and its search said to come.
        cursor_case{"a_listing_taken_back_gives_nothing", "hand A; at 0; hand -; take", "woken wait"},
        cursor_case{"the_next_pattern_s_listing_is_kept_and_its_search_comes",
                    "hand B; at 0; next yes; take; listed C; hand -; drop", "woken named B1-B2 list in search"},
        // The next search's listing: warmed on from where the workers were in the next pattern's.
        cursor_case{"the_next_search_goes_on_where_the_workers_were_in_its_names",
                    "hand A; at 500; next yes; take; listed C; take; done; hand -; drop; hand D; at 0; take",
                    "woken named A501-A599 list in C0-C27 full wait let go settled search freed C woken D28-D39 wait"},
        cursor_case{"a_next_pattern_warmed_to_its_end_gives_its_search_nothing",
                    "hand B; at 0; next yes; take; listed C; take; done; hand -; drop; hand D; at 0; take",
                    "woken named B1-B2 list in C0-C39 wait let go settled search freed C woken wait"},
        cursor_case{"a_search_of_other_names_is_warmed_from_its_start",
                    "hand A; at 500; next yes; take; listed C; take; done; hand -; drop; hand E; at 0; take",
                    "woken named A501-A599 list in C0-C27 full wait let go settled search freed C woken E1-E39 wait"},
        cursor_case{"a_next_pattern_not_reached_gives_its_search_its_start",
                    "hand A; at 0; next yes; take; hand -; drop; hand A; at 0; take",
                    "woken named A1-A127 full wait search woken A1-A127 full wait"},
        cursor_case{"the_kept_listing_is_compared_once",
                    "hand A; at 500; next yes; take; listed C; take; done; hand -; drop; hand D; hand D; at 0; take",
                    "woken named A501-A599 list in C0-C27 full wait let go settled search freed C woken D1-D39 wait"},
        cursor_case{"a_listing_kept_when_the_workers_end_is_let_go_of",
                    "hand B; at 0; next yes; take; listed C; hand -; drop; stop",
                    "woken named B1-B2 list in search freed C"},
        cursor_case{"a_next_pattern_not_listed_yet_still_comes", "hand B; next yes; hand -; drop", "named search"},
        cursor_case{"no_next_pattern_no_search", "hand B; at 0; take; hand -; drop", "woken B1-B2 wait"},
        cursor_case{"after_the_drop_a_next_pattern_is_taken_again", "next yes; drop; next yes", "named search named"},
        cursor_case{"a_new_listing_is_warmed_from_its_start", "hand A; at 0; take; hand B; at 0; take",
                    "woken A1-A127 full wait woken B1-B2 wait"},
        // The workers' end, and how many are at a task.
        cursor_case{"stopped_workers_take_nothing", "hand A; at 0; stop; take", "woken stop"},
        cursor_case{"started_again_they_go_on", "hand A; at 0; stop; start; take", "woken A1-A127 full wait"},
        cursor_case{"the_last_task_done_settles_the_workers", "hand B; at 0; take; done",
                    "woken B1-B2 wait let go settled"},
        // The copy's listing is taken back once no worker holds it nor lists, the next pattern's
        // warms going on.
        cursor_case{"the_copy_s_listing_is_let_go_of_while_the_next_pattern_s_is_warmed",
                    "hand A; at 500; next yes; take; listed C; take; done A; done C",
                    "woken named A501-A599 list in C0-C27 full wait let go settled"},
        cursor_case{"the_next_pattern_s_warms_alone_let_nothing_go",
                    "hand A; at 500; next yes; take; listed C; take; done C; done A",
                    "woken named A501-A599 list in C0-C27 full wait busy let go settled"},
        cursor_case{"a_list_task_holds_the_copy_s_listing", "hand B; at 0; next yes; take; done B",
                    "woken named B1-B2 list busy"},
        cursor_case{"a_list_task_counts_as_a_worker_at_work", "hand B; at 0; next yes; take; done",
                    "woken named B1-B2 list busy"}),
    [](const testing::TestParamInfo<cursor_case> &info) { return info.param.name; });

} // namespace
