// DeleteFileA that keeps the file a standard handle holds, weighed by the file's identity.
#include "platform.h"

namespace {

// A file on a volume, as GetFileInformationByHandle gives it.
struct file_identity {
    DWORD volume;
    DWORD index_high;
    DWORD index_low;
};

bool identity_of(HANDLE file, file_identity *identity) {
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileInformationByHandle(file, &information) == FALSE)
        return false;
    *identity = {information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow};
    return true;
}

bool same_file(const file_identity &a, const file_identity &b) {
    return a.volume == b.volume && a.index_high == b.index_high && a.index_low == b.index_low;
}

// Gives the identities of the standard handles that are disk files; their count.
int standard_files(file_identity (&identities)[3]) {
    const DWORD WHICH[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    int count = 0;
    for (DWORD which : WHICH) {
        HANDLE handle = GetStdHandle(which);
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK)
            continue;
        if (identity_of(handle, &identities[count]))
            ++count;
    }
    return count;
}

} // namespace

// The name is what the user typed, under Win32's rules (NUL is the device). It is opened to learn
// its identity only when a standard handle is a disk file: an open is not free of effects on every
// name (a pipe's server sees a client come and go).
BOOL WINAPI delete_file_unless_standard(LPCSTR name) {
    file_identity held[3];
    int count = standard_files(held);
    if (count > 0) {
        // Every sharing, so that no holder refuses this open; a folder opens too, and is no standard file.
        HANDLE file = CreateFileA(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            file_identity named;
            bool known = identity_of(file, &named);
            CloseHandle(file);
            for (int at = 0; known && at < count; ++at) {
                if (same_file(named, held[at])) {
                    SetLastError(ERROR_SHARING_VIOLATION);
                    return FALSE;
                }
            }
        }
    }
    return DeleteFileA(name);
}
