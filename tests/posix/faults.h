// The layer tests' faults: linked in front of a few of the calls that the layer makes (the linker's
// --wrap, tests/CMakeLists.txt), so that a test can make them fail or fall short while the layer's
// own sources stay as the program runs them.
#pragma once

#include <cstddef>

// While true, HeapAlloc gives null, as when storage has run out; heap_allocs_failed counts those.
extern bool heap_alloc_fails;
extern std::size_t heap_allocs_failed;

// When not 0, a system read gives at most this many bytes, as a FUSE or network file system may
// before the end; the system reads made so far, and the buffer that the last one was given.
extern std::size_t read_size_most;
extern std::size_t reads_made;
extern const void *last_read_into;

// While true, copy_file_range moves nothing and gives 0, as kernels 5.3 to 5.18 do from a file of
// /proc or /sys whatever its size says.
extern bool copy_range_gives_nothing;

// The next this many splices into a file (not into a pipe) take nothing and give 0, as an output that
// stops taking bytes without an error may; errno stays as an interrupted call before them left it,
// EINTR.
extern std::size_t splices_into_file_taking_nothing;

// When not 0, readdir gives each entry this many times, as a folder that changes while it is read may
// give a name (removed and made again) twice, and a network file system whose listing starts over
// may give every name again and again.
extern std::size_t readdir_gives_each;
