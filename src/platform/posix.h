// The POSIX layer's own pieces, shared by its files: handle records, the standard handles, searches and prefetch.
//
// The layer stands in for KERNEL32 on Linux. Where it differs from Windows:
// - Names are kept as given: the run never changes directory, so a relative name
//   stays valid however long the current directory's own path is.
// - Share modes are open-file-description locks (F_OFD_SETLK, whole file, never
//   waiting): share 0 takes an exclusive lock, FILE_SHARE_READ a shared one, and an
//   open whose lock conflicts fails as a sharing violation does. The inherited
//   standard handles take no lock and are checked by what file they are.
// - A search lists the matches of one directory sorted by byte value.
// - Regular files are read ahead and written behind in SYSTEM_CALL_SIZE calls (files.cpp), and
//   a regular source can be moved to an output inside the kernel (kernel_copy.cpp).
// - While a search's matches are copied, the page cache is warmed for the next ones, and for
//   the next pattern's, when the tree turns out not to be in it (prefetch.cpp).
#pragma once

#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

// A narrower type silently loses files: one of 2 GiB or more, one dated after 2038, a folder whose
// entries have 64-bit positions (cmake/large-files.cmake).
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits: build with _FILE_OFFSET_BITS=64");
static_assert(sizeof(ino_t) == 8, "ino_t must be 64 bits: build with _FILE_OFFSET_BITS=64");
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits: build with _TIME_BITS=64");

enum class handle_kind { file, standard, search };

// The size of a read-ahead or write-behind buffer: above the size of one copy buffer, so the
// system is called once for many of them.
constexpr std::size_t SYSTEM_CALL_SIZE = std::size_t{128} * 1024;

enum class buffering { none, read_ahead, write_behind };

struct file_record {
    handle_kind kind;
    int descriptor;
    buffering mode;
    unsigned char *buffer; // obtained at the first call that needs it
    std::size_t start;     // read ahead: the first byte not yet handed out
    std::size_t count;     // read ahead: bytes held; write behind: bytes pending
    off_t position;        // write behind: where the pending bytes go, the end of the file
    off_t size;            // read ahead: the size the open found
    bool at_end;           // read ahead: a short read found the end of the file
    bool failed;           // write behind: a system write failed; nothing more is written
};

// A block that storage given back holds size bytes in, or null (process.cpp).
void *take_spare(std::size_t size);
// Keeps a block from malloc or aligned_alloc for take_spare, or frees it; null is nothing.
void give_back(void *block);

#ifdef APPEND_TEST_HOOKS
// In the layer's test build only: while true, HeapAlloc gives null, as when storage has run out.
extern bool heap_alloc_fails;
#endif

// The record of an inherited standard handle: 0, 1 or 2 (process.cpp).
file_record *standard_record(int descriptor);

// False when an open with this share mode must fail because a standard handle holds the file (process.cpp).
bool allowed_by_standard_handles(const struct stat &file, DWORD share);

// The descriptor of a file or standard handle; -1 for anything else.
int descriptor_of(HANDLE handle);

// The record of a file or standard handle; null for anything else (files.cpp).
file_record *file_of(HANDLE handle);
// Writes out what a written-behind file holds; after a failure nothing more is written (files.cpp).
bool write_pending(file_record *file);

struct prefetch;

// One match of a search: where its name starts in the search's names, and what it is.
struct search_entry {
    std::uint64_t key; // the name's first 8 bytes as one big-endian number: most comparisons of a sort
    std::size_t offset;
    DWORD attributes;
    bool regular; // the listing saw a regular file, the only kind the prefetch touches
};

// The matches of one search, gathered and sorted when it opens.
struct search_record {
    handle_kind kind;
    char *names;           // every matched name, each with its NUL
    search_entry *entries; // in byte order of their names once the search is open
    std::size_t count;
    std::size_t next;
    std::size_t names_size;   // bytes of names in use
    std::size_t names_room;   // bytes obtained for names
    std::size_t entries_room; // entries obtained
    const char *pattern;      // as the search was opened with: the prefetch finds the next one after it
    int directory;            // the listed directory, kept open for the prefetch; -1 for a single name
    std::size_t next_look;    // the entry at which the prefetch next looks whether the tree is cold
    prefetch *warming;        // null until the tree turns out to be cold
};

// The matches of pattern, gathered and sorted, at the first of them; null when there are none.
search_record *list_search(const char *pattern);
// The last component of a pattern, which the names of its matches must match.
const char *mask_of(const char *pattern);
// Closes the directory a search keeps open and frees its record.
void free_search(search_record *search);

// How far ahead of the copy the prefetch may go, in entries.
constexpr std::size_t PREFETCH_WINDOW_FILES = 128;

// The copy has moved on to search->next (0 once the search is listed): starts the warming when the
// entry is not in the page cache, and moves its window along.
void prefetch_follow(search_record *search);
// Stops the warming of a search that closes; its workers finish the file in hand first. When the
// command line holds a pattern after this search's, the workers wait for its search instead of ending.
void prefetch_stop(search_record *search);
// The command line, as the process was started with: the patterns after a search's are read ahead.
// Taken at start-up; tests set their own.
void prefetch_note_arguments(int count, char **arguments);
