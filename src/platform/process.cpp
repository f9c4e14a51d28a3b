// The POSIX layer's process services: start-up, the standard handles, storage and the end of the process.
#include "posix.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#ifdef APPEND_COVERAGE
extern "C" void __gcov_dump();
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define APPEND_CHECK_LEAKS_AT_EXIT
#endif
#endif

namespace {

file_record standard_handles[3] = {
    {handle_kind::standard, STDIN_FILENO, buffering::none, nullptr, 0, 0, 0, 0, false, false},
    {handle_kind::standard, STDOUT_FILENO, buffering::none, nullptr, 0, 0, 0, 0, false, false},
    {handle_kind::standard, STDERR_FILENO, buffering::none, nullptr, 0, 0, 0, 0, false, false},
};

// What file each inherited standard handle is, taken once at start-up: the process never
// reopens them, and every open compares against them without asking the system again.
struct standard_file {
    bool open;
    bool writes;
    dev_t device;
    ino_t inode;
};
standard_file standard_files[3];

void note_standard_files() {
    for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
        struct stat held {};
        int mode = fcntl(standard, F_GETFL);
        if (mode >= 0 && fstat(standard, &held) == 0)
            standard_files[standard] = {true, (mode & O_ACCMODE) != O_RDONLY, held.st_dev, held.st_ino};
    }
}

// Start-up: a broken pipe or an over-size file is a failed write, not the end of the process.
[[gnu::constructor]] void set_up_process() {
    (void)std::signal(SIGPIPE, SIG_IGN);
    (void)std::signal(SIGXFSZ, SIG_IGN);
    note_standard_files();
}

} // namespace

file_record *standard_record(int descriptor) {
    return &standard_handles[descriptor];
}

// The standard handles are opens that took no lock; Windows weighs them like any other. So an open
// that does not share writing fails on a file that standard output writes to (a source appended to
// itself through a redirection would grow without end), and one that shares nothing on any of them.
bool allowed_by_standard_handles(const struct stat &file, DWORD share) {
    for (const standard_file &held : standard_files) {
        if (!held.open || held.device != file.st_dev || held.inode != file.st_ino)
            continue;
        if (share == 0 || (held.writes && (share & FILE_SHARE_WRITE) == 0))
            return false;
    }
    return true;
}

HANDLE WINAPI GetStdHandle(DWORD which) {
    switch (which) {
    case STD_INPUT_HANDLE: return standard_record(STDIN_FILENO);
    case STD_OUTPUT_HANDLE: return standard_record(STDOUT_FILENO);
    case STD_ERROR_HANDLE: return standard_record(STDERR_FILENO);
    default: return INVALID_HANDLE_VALUE;
    }
}

HANDLE WINAPI GetProcessHeap() {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(1));
}

namespace {

// Blocks given back, kept for the next request that they hold: every match takes two stream
// buffers and the layer two system-call buffers, and gives them all back, and the C library
// serves blocks of these sizes slowly.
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

#ifdef APPEND_TEST_HOOKS
bool heap_alloc_fails = false;
#endif

LPVOID WINAPI HeapAlloc(HANDLE, DWORD, SIZE_T size) {
#ifdef APPEND_TEST_HOOKS
    if (heap_alloc_fails)
        return nullptr;
#endif
    void *block = take_spare(size);
    return block != nullptr ? block : std::malloc(size);
}

BOOL WINAPI HeapFree(HANDLE, DWORD, LPVOID block) {
    give_back(block);
    return TRUE;
}

// Ends the process at once: a prefetch still at work is not waited for.
void WINAPI ExitProcess(UINT status) {
#ifdef APPEND_COVERAGE
    // The coverage build: _exit skips the flush of the counters that an ordinary exit makes.
    __gcov_dump();
#endif
#ifdef APPEND_CHECK_LEAKS_AT_EXIT
    // _exit skips the leak check of an ordinary exit; by now every search and file is closed.
    (void)__lsan_do_recoverable_leak_check();
#endif
    _exit(static_cast<int>(status));
}
