// The layer tests' faults, each in front of the call it stands for.
#include "faults.h"

#include "platform.h"

#include <sys/types.h>

bool heap_alloc_fails = false;
std::size_t heap_allocs_failed = 0;
std::size_t read_size_most = 0;
std::size_t reads_made = 0;

// HeapAlloc by its C++ name, which tests/CMakeLists.txt gives for the architecture built
// (APPEND_HEAP_ALLOC_SYMBOL); the core's calls reach the one in front.
LPVOID real_heap_alloc(HANDLE heap, DWORD flags, SIZE_T size) __asm__("__real_" APPEND_HEAP_ALLOC_SYMBOL);
LPVOID heap_alloc_in_front(HANDLE heap, DWORD flags, SIZE_T size) __asm__("__wrap_" APPEND_HEAP_ALLOC_SYMBOL);

LPVOID heap_alloc_in_front(HANDLE heap, DWORD flags, SIZE_T size) {
    if (heap_alloc_fails) {
        ++heap_allocs_failed;
        return nullptr;
    }
    return real_heap_alloc(heap, flags, size);
}

extern "C" ssize_t __real_read(int descriptor, void *buffer, std::size_t size);

extern "C" ssize_t __wrap_read(int descriptor, void *buffer, std::size_t size) {
    ++reads_made;
    if (read_size_most != 0 && size > read_size_most)
        size = read_size_most;
    return __real_read(descriptor, buffer, size);
}
