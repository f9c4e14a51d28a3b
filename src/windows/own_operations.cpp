// The Windows side of the tool's own platform operations: KERNEL32 has no copy between two open
// handles, and its searches take no hint.
#include "platform.h"

LONGLONG copy_in_kernel(HANDLE, HANDLE) {
    return 0;
}

void hint_next_pattern(HANDLE, LPCSTR) {}
