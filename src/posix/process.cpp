// The POSIX layer's process services: start-up, the standard handles and the end of the process.
#include "posix/process.h"

#include "posix/files.h"
#include "posix/share.h"

#include <csignal>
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
    {{handle_kind::standard}, STDIN_FILENO},
    {{handle_kind::standard}, STDOUT_FILENO},
    {{handle_kind::standard}, STDERR_FILENO},
};

} // namespace

void set_up_process() {
    (void)std::signal(SIGPIPE, SIG_IGN);
    (void)std::signal(SIGXFSZ, SIG_IGN);
    note_standard_files();
}

HANDLE WINAPI GetStdHandle(DWORD which) {
    switch (which) {
    case STD_INPUT_HANDLE: return handle_of(&standard_handles[STDIN_FILENO]);
    case STD_OUTPUT_HANDLE: return handle_of(&standard_handles[STDOUT_FILENO]);
    case STD_ERROR_HANDLE: return handle_of(&standard_handles[STDERR_FILENO]);
    default: return INVALID_HANDLE_VALUE;
    }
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
