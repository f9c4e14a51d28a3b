// FindFirstFileA and FindNextFileA over the wide search: each name in the ANSI code page exactly, or not at all.
#include "windows/search.h"

namespace {

// The longest path that Windows takes, in UTF-16 units, and its NUL.
constexpr int WIDE_PATH_SIZE = 32768;

// Puts name in the process's ANSI code page into size bytes at into; false when some character of it
// has no exact form there or the whole does not fit. UTF-8 takes neither flag nor default character.
bool in_code_page(const wchar_t *name, char *into, int size) {
    if (GetACP() == CP_UTF8)
        return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, name, -1, into, size, nullptr, nullptr) > 0;
    BOOL used_default = FALSE;
    int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name, -1, into, size, nullptr, &used_default);
    return length > 0 && used_default == FALSE;
}

} // namespace

bool found_in_code_page(const WIN32_FIND_DATAW &wide, WIN32_FIND_DATAA *found) {
    found->dwFileAttributes = wide.dwFileAttributes;
    found->ftCreationTime = wide.ftCreationTime;
    found->ftLastAccessTime = wide.ftLastAccessTime;
    found->ftLastWriteTime = wide.ftLastWriteTime;
    found->nFileSizeHigh = wide.nFileSizeHigh;
    found->nFileSizeLow = wide.nFileSizeLow;
    found->dwReserved0 = wide.dwReserved0;
    found->dwReserved1 = wide.dwReserved1;
    if (!in_code_page(wide.cAlternateFileName, found->cAlternateFileName, sizeof found->cAlternateFileName))
        found->cAlternateFileName[0] = '\0';
    if (in_code_page(wide.cFileName, found->cFileName, sizeof found->cFileName))
        return true;
    if (found->cAlternateFileName[0] == '\0')
        return false;
    static_assert(sizeof found->cAlternateFileName <= sizeof found->cFileName);
    CopyMemory(found->cFileName, found->cAlternateFileName, sizeof found->cAlternateFileName);
    return true;
}

// The pattern is what the user typed: it goes over as the ANSI calls take it, under Win32's rules.
HANDLE WINAPI find_first_exact_name(LPCSTR pattern, LPWIN32_FIND_DATAA found) {
    wchar_t wide_pattern[WIDE_PATH_SIZE];
    if (MultiByteToWideChar(CP_ACP, 0, pattern, -1, wide_pattern, WIDE_PATH_SIZE) == 0)
        return INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW wide;
    HANDLE search = FindFirstFileW(wide_pattern, &wide);
    if (search == INVALID_HANDLE_VALUE || found_in_code_page(wide, found))
        return search;
    if (find_next_exact_name(search, found) != FALSE)
        return search;
    DWORD error = GetLastError();
    FindClose(search);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

BOOL WINAPI find_next_exact_name(HANDLE search, LPWIN32_FIND_DATAA found) {
    WIN32_FIND_DATAW wide;
    while (FindNextFileW(search, &wide) != FALSE) {
        if (found_in_code_page(wide, found))
            return TRUE;
    }
    return FALSE;
}
