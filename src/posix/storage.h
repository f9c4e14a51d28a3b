// The POSIX layer's storage: HeapAlloc and HeapFree over the C library, with a few blocks kept
// for the next request. For the copy's thread alone: nothing here takes a lock.
#pragma once

#include <cstddef>

// A block that storage given back holds size bytes in, or null.
void *take_spare(std::size_t size);
// Keeps a block from malloc or aligned_alloc for take_spare, or frees it; null is nothing.
void give_back(void *block);
