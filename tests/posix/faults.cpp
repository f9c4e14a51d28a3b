// The layer tests' faults, each in front of the call it stands for.
#include "faults.h"

#include "platform.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>

bool heap_alloc_fails = false;
std::size_t heap_allocs_failed = 0;
std::size_t read_size_most = 0;
std::size_t reads_made = 0;
const void *last_read_into = nullptr;
bool copy_range_gives_nothing = false;
std::size_t splices_into_file_taking_nothing = 0;
std::size_t readdir_gives_each = 0;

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
    last_read_into = buffer;
    if (read_size_most != 0 && size > read_size_most)
        size = read_size_most;
    return __real_read(descriptor, buffer, size);
}

extern "C" ssize_t __real_copy_file_range(int source, loff_t *source_offset, int output, loff_t *output_offset,
                                          std::size_t size, unsigned flags);

extern "C" ssize_t __wrap_copy_file_range(int source, loff_t *source_offset, int output, loff_t *output_offset,
                                          std::size_t size, unsigned flags) {
    if (copy_range_gives_nothing)
        return 0;
    return __real_copy_file_range(source, source_offset, output, output_offset, size, flags);
}

extern "C" ssize_t __real_splice(int source, loff_t *source_offset, int output, loff_t *output_offset, std::size_t size,
                                 unsigned flags);

extern "C" ssize_t __wrap_splice(int source, loff_t *source_offset, int output, loff_t *output_offset, std::size_t size,
                                 unsigned flags) {
    if (splices_into_file_taking_nothing > 0 && output_offset != nullptr) {
        --splices_into_file_taking_nothing;
        errno = EINTR;
        return 0;
    }
    return __real_splice(source, source_offset, output, output_offset, size, flags);
}

// readdir by the name that _FILE_OFFSET_BITS=64 gives it on every architecture.
extern "C" dirent *__real_readdir64(DIR *folder);

extern "C" dirent *__wrap_readdir64(DIR *folder) {
    static DIR *repeated_in = nullptr;
    static dirent *again = nullptr;
    static std::size_t given = 0;
    if (again != nullptr && repeated_in == folder && given < readdir_gives_each) {
        ++given;
        return again; // the same entry, still valid until the next call on folder
    }
    dirent *entry = __real_readdir64(folder);
    repeated_in = folder;
    again = readdir_gives_each > 1 ? entry : nullptr;
    given = 1;
    return entry;
}
