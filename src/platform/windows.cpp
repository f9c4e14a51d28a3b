// The Windows side of the tool's own platform operation: KERNEL32 has no copy between two open handles.
#include "platform.h"

LONGLONG copy_in_kernel(HANDLE, HANDLE) {
    return 0;
}
