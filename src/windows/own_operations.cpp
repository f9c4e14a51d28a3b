// The Windows side of the tool's own platform operations: KERNEL32 has no copy between two open
// handles, and it takes no hint.
#include "platform.h"

LONGLONG copy_in_kernel(HANDLE, HANDLE) {
    return 0;
}

void hint_next_pattern(HANDLE, LPCSTR) {}

void hint_handles_held(DWORD) {}
