// The layer tests' faults: linked in front of a few of the calls that the layer makes (the linker's
// --wrap, tests/CMakeLists.txt), so that a test can make them fail or fall short while the layer's
// own sources stay as the program runs them.
#pragma once

#include <cstddef>

// While true, HeapAlloc gives null, as when storage has run out; heap_allocs_failed counts those.
extern bool heap_alloc_fails;
extern std::size_t heap_allocs_failed;

// When not 0, a system read gives at most this many bytes, as a FUSE or network file system may
// before the end; and the system reads made so far.
extern std::size_t read_size_most;
extern std::size_t reads_made;
