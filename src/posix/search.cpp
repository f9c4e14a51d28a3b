// The POSIX layer's directory search: FindFirstFileA, FindNextFileA, FindClose, and the hints of
// the pattern that comes next and of the handles the copy holds, which reach the prefetch.
#include "posix/search.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

void fill_found(const search_record *search, LPWIN32_FIND_DATAA found) {
    const listing_entry &entry = search->matches->entries[search->next];
    const char *name = name_at(search->matches, search->next);
    // Every field but the name, which is written as far as it goes: the record is over 4 KB.
    std::memset(found, 0, offsetof(WIN32_FIND_DATAA, cFileName));
    std::memset(found->cAlternateFileName, 0, sizeof found->cAlternateFileName);
    found->dwFileAttributes = entry.attributes;
    std::memcpy(found->cFileName, name, std::strlen(name) + 1); // the listing holds none too long for it
}

search_record *search_of(HANDLE handle) {
    handle_record *record = record_of(handle);
    return record == nullptr || record->kind != handle_kind::search ? nullptr : static_cast<search_record *>(record);
}

} // namespace

HANDLE WINAPI FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA found) {
    listing *matches = list_matches(pattern);
    if (matches == nullptr)
        return INVALID_HANDLE_VALUE;
    void *storage = std::malloc(sizeof(search_record)); // no C++ library at run time
    if (storage == nullptr) {
        free_listing(matches);
        return INVALID_HANDLE_VALUE;
    }
    // Only a listed folder is warmed: a single name is copied at once.
    auto *search = new (storage) search_record{{handle_kind::search}, matches, 0, lists_folder(pattern), {}};
    fill_found(search, found);
    if (search->folder)
        prefetch_open(&search->warming, matches);
    return handle_of(search);
}

BOOL WINAPI FindNextFileA(HANDLE handle, LPWIN32_FIND_DATAA found) {
    search_record *search = search_of(handle);
    if (search == nullptr || search->next + 1 >= search->matches->count)
        return FALSE;
    ++search->next;
    if (search->folder)
        prefetch_copy_at(&search->warming, search->matches, search->next);
    fill_found(search, found);
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE handle) {
    search_record *search = search_of(handle);
    if (search == nullptr)
        return FALSE;
    if (search->folder)
        prefetch_close(&search->warming);
    free_listing(search->matches);
    std::free(search); // nothing to destroy: the prefetch has let go of the listing
    return TRUE;
}

void hint_next_pattern(HANDLE handle, LPCSTR next_pattern) {
    search_record *search = search_of(handle);
    if (search != nullptr && search->folder)
        prefetch_next_pattern(next_pattern);
}

void hint_handles_held(DWORD handles) {
    prefetch_handles_held(static_cast<long>(handles));
}
