// The POSIX layer's directory search and path composition: FindFirstFileA, FindNextFileA, FindClose, GetFullPathNameA.
#include "posix.h"
#include "wildcard.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Serves a search from a list gathered before the first result is given. list_search splits the
// pattern, then either looks up one plain name or runs a directory through the wildcard matcher;
// both ways store their finds with add_match in two growing arrays, names and entries. The
// search_record that owns these arrays is itself the handle: FindNextFileA moves its next index
// through the sorted entries, and FindClose must end it to release the memory and the directory
// descriptor. GetFullPathNameA stands apart and shares no state with the search.
DWORD attributes_of(const struct stat &status) {
    return S_ISDIR(status.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

// A directory, also one reached through a symbolic link, is a directory.
DWORD lookup_attributes(int directory, const char *name, unsigned char type, bool *regular) {
    struct stat status {};
    *regular = type == DT_REG;
    if (type == DT_DIR)
        return FILE_ATTRIBUTE_DIRECTORY;
    // A type readdir already gives costs no system call; only links and unknown types go on to
    // fstatat, whose flags of 0 make it follow a link.
    if (type == DT_LNK || type == DT_UNKNOWN) {
        if (fstatat(directory, name, &status, 0) == 0) {
            *regular = S_ISREG(status.st_mode);
            return attributes_of(status);
        }
        return FILE_ATTRIBUTE_NORMAL; // dangling or looping: still handed to the copy
    }
    return FILE_ATTRIBUTE_NORMAL;
}

// Adds one name to the search; false when storage runs out.
bool add_match(search_record *search, const char *name, DWORD attributes, bool regular) {
    std::size_t length = std::strlen(name) + 1;
    // Entries keep offsets into names, not pointers, because realloc may move the block. A first
    // name "a.txt" needs 6 bytes and makes a room of 0 * 2 + 6 + 4096 = 4102.
    if (search->names == nullptr || search->names_size + length > search->names_room) {
        std::size_t room = search->names_room * 2 + length + 4096;
        // Held in a local first: when realloc fails, the old block still belongs to search and
        // free_search releases it.
        auto *names = static_cast<char *>(std::realloc(search->names, room));
        if (names == nullptr)
            return false;
        search->names = names;
        search->names_room = room;
    }
    if (search->count == search->entries_room) {
        std::size_t room = search->entries_room * 2 + 64;
        auto *entries = static_cast<search_entry *>(std::realloc(search->entries, room * sizeof(search_entry)));
        if (entries == nullptr)
            return false;
        search->entries = entries;
        search->entries_room = room;
    }
    std::memcpy(search->names + search->names_size, name, length);
    // The first byte goes highest, so comparing two keys as integers gives byte order without
    // touching names. Shorter names are filled with zeros: "ab" gives 0x6162000000000000.
    std::uint64_t key = 0;
    for (std::size_t index = 0; index < 8; ++index)
        key = key << 8 | (index < length ? static_cast<unsigned char>(name[index]) : 0u);
    search->entries[search->count] = {key, search->names_size, attributes, regular};
    ++search->count;
    search->names_size += length;
    return true;
}

// Puts the matches in byte order of their names.
void sort_search(search_record *search) {
    const char *names = search->names;
    if (names == nullptr)
        return; // nothing matched
    std::sort(search->entries, search->entries + search->count,
              [names](const search_entry &left, const search_entry &right) {
                  if (left.key != right.key)
                      return left.key < right.key;
                  // The same first 8 bytes: names that ended among them are the same name.
                  if ((left.key & 0xff) == 0)
                      return false;
                  // Equal keys whose last byte is not 0 mean both names have at least 8 bytes, so
                  // offset + 8 is at worst the terminator: "abcdefgh" against "abcdefghi" compares
                  // "" with "i".
                  return std::strcmp(names + left.offset + 8, names + right.offset + 8) < 0;
              });
}

// Gathers the names of directory_name that match mask, and keeps the directory open.
bool list_matches(search_record *search, const char *directory_name, const char *mask) {
    int directory_fd = open(directory_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd < 0)
        return false;
    // On success the stream owns directory_fd and closedir closes it; only on failure is it closed
    // by hand.
    DIR *directory = fdopendir(directory_fd);
    if (directory == nullptr) {
        close(directory_fd);
        return false;
    }
    bool stored = true;
    // A read error ends the listing, as the end of the directory does.
    while (dirent *entry = readdir(directory)) {
        if (!wildcard_match(mask, entry->d_name))
            continue;
        bool regular = false;
        DWORD attributes = lookup_attributes(directory_fd, entry->d_name, entry->d_type, &regular);
        if (!add_match(search, entry->d_name, attributes, regular)) {
            // list_search then drops the whole search rather than hand out a partial list.
            stored = false;
            break;
        }
    }
    // Duplicated before closedir, which closes the original. Should this fail, directory is -1 and
    // the search goes on without prefetching.
    search->directory = fcntl(directory_fd, F_DUPFD_CLOEXEC, 0);
    closedir(directory);
    sort_search(search);
    return stored;
}

// Looks up the one name of a mask without wildcards; a final symbolic link is not followed.
bool look_up_name(search_record *search, const char *pattern, const char *mask) {
    struct stat status {};
    if (fstatat(AT_FDCWD, pattern, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    DWORD attributes = attributes_of(status);
    // stat overwrites status, so a link that resolves takes both its attributes and its regular
    // flag from the target. A dangling one is still found, as FILE_ATTRIBUTE_NORMAL.
    if (S_ISLNK(status.st_mode) && stat(pattern, &status) == 0)
        attributes = attributes_of(status);
    return add_match(search, mask, attributes, S_ISREG(status.st_mode));
}

// The directory part of a pattern whose last component begins at mask.
char *directory_of(const char *pattern, const char *mask) {
    if (mask == pattern)
        return strdup(".");
    auto length = static_cast<std::size_t>(mask - 1 - pattern);
    if (length == 0)
        return strdup("/");
    return strndup(pattern, length);
}

void fill_found(const search_record *search, LPWIN32_FIND_DATAA found) {
    const search_entry &entry = search->entries[search->next];
    const char *name = search->names + entry.offset;
    std::size_t length = std::strlen(name);
    if (length >= sizeof found->cFileName)
        length = sizeof found->cFileName - 1;
    *found = WIN32_FIND_DATAA{};
    found->dwFileAttributes = entry.attributes;
    std::memcpy(found->cFileName, name, length);
    found->cFileName[length] = '\0';
}

search_record *search_of(HANDLE handle) {
    auto *search = static_cast<search_record *>(handle);
    // Both values that point to no record are ruled out before kind is read.
    if (search == nullptr || handle == INVALID_HANDLE_VALUE || search->kind != handle_kind::search)
        return nullptr;
    return search;
}

} // namespace

const char *mask_of(const char *pattern) {
    const char *slash = std::strrchr(pattern, '/');
    return slash != nullptr ? slash + 1 : pattern;
}

search_record *list_search(const char *pattern) {
    const char *mask = mask_of(pattern);
    if (*mask == '\0')
        return nullptr;

    auto *search = static_cast<search_record *>(std::calloc(1, sizeof(search_record)));
    if (search == nullptr)
        return nullptr;
    search->kind = handle_kind::search;
    // calloc's 0 would be a valid descriptor, which free_search would close.
    search->directory = -1;
    search->pattern = pattern;

    bool listed;
    if (!has_wildcard(mask)) {
        listed = look_up_name(search, pattern, mask);
    } else {
        char *directory = directory_of(pattern, mask);
        listed = directory != nullptr && list_matches(search, directory, mask);
        std::free(directory);
    }
    // A search handed out thus holds at least one entry, so FindFirstFileA fills in entry 0
    // without a check.
    if (!listed || search->count == 0) {
        free_search(search);
        return nullptr;
    }
    return search;
}

void free_search(search_record *search) {
    if (search->directory >= 0)
        close(search->directory);
    std::free(search->names);
    std::free(search->entries);
    std::free(search);
}

HANDLE WINAPI FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA found) {
    search_record *search = list_search(pattern);
    if (search == nullptr)
        return INVALID_HANDLE_VALUE;
    fill_found(search, found);
    if (search->directory >= 0)
        prefetch_follow(search); // a tree out of the page cache is warmed from its first entry
    return search;
}

BOOL WINAPI FindNextFileA(HANDLE handle, LPWIN32_FIND_DATAA found) {
    search_record *search = search_of(handle);
    // Tested before next moves, so further calls at the end keep giving FALSE and leave found
    // alone. With one match, 0 + 1 >= 1 ends the search at the first call.
    if (search == nullptr || search->next + 1 >= search->count)
        return FALSE;
    ++search->next;
    if (search->directory >= 0)
        prefetch_follow(search);
    fill_found(search, found);
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE handle) {
    search_record *search = search_of(handle);
    if (search == nullptr)
        return FALSE;
    prefetch_stop(search);
    free_search(search);
    return TRUE;
}

// Copies name as it stands, without making it absolute. For "a/b.txt" a size of 7 gives 8, the
// room needed with the terminator, and leaves buffer alone; a size of 8 gives 7, the length
// without it, and file_part points to "b.txt".
DWORD WINAPI GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR *file_part) {
    std::size_t length = std::strlen(name);
    if (length == 0 || length >= UINT32_MAX)
        return 0;
    if (length + 1 > size)
        return static_cast<DWORD>(length + 1);
    std::memcpy(buffer, name, length + 1);
    if (file_part != nullptr) {
        char *slash = std::strrchr(buffer, '/');
        char *last = slash != nullptr ? slash + 1 : buffer;
        *file_part = *last != '\0' ? last : nullptr;
    }
    return static_cast<DWORD>(length);
}
