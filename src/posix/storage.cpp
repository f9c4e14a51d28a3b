// The POSIX layer's storage: GetProcessHeap, HeapAlloc and HeapFree.
#include "posix/storage.h"

#include "platform.h"

#include <cstdint>
#include <cstdlib>
#include <malloc.h>

namespace {

// Blocks given back, kept for the next request that they hold: every match takes two stream
// buffers and the layer two system-call buffers, and gives them all back, and the C library
// serves blocks of these sizes slowly.
//
// Without a lock: HeapAlloc and HeapFree are the copy's, called on its thread alone. The prefetch's
// workers, and the listings they make, take their storage from malloc and strdup directly.
struct spare_block {
    void *block;
    std::size_t size;
};
spare_block spare_blocks[4];

} // namespace

void *take_spare(std::size_t size) {
    for (spare_block &spare : spare_blocks) {
        if (spare.block != nullptr && spare.size >= size && spare.size / 2 <= size) {
            void *block = spare.block;
            spare.block = nullptr;
            return block;
        }
    }
    return nullptr;
}

void give_back(void *block) {
    if (block == nullptr)
        return;
    for (spare_block &spare : spare_blocks) {
        if (spare.block == nullptr) {
            spare = {block, malloc_usable_size(block)};
            return;
        }
    }
    std::free(block);
}

HANDLE WINAPI GetProcessHeap() {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(1));
}

LPVOID WINAPI HeapAlloc(HANDLE, DWORD, SIZE_T size) {
    void *block = take_spare(size);
    return block != nullptr ? block : std::malloc(size);
}

BOOL WINAPI HeapFree(HANDLE, DWORD, LPVOID block) {
    give_back(block);
    return TRUE;
}
