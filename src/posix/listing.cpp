// The POSIX layer's listings: a pattern's folder read once, its matching names kept and sorted.
#include "posix/listing.h"

#include "posix/names.h"
#include "wildcard/wildcard.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

DWORD attributes_of(const struct stat &status) {
    return S_ISDIR(status.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

// A directory, also one reached through a symbolic link, is a directory.
DWORD lookup_attributes(int directory, const char *name, unsigned char type, bool *regular) {
    struct stat status {};
    *regular = type == DT_REG;
    if (type == DT_DIR)
        return FILE_ATTRIBUTE_DIRECTORY;
    if (type == DT_LNK || type == DT_UNKNOWN) {
        if (fstatat(directory, name, &status, 0) == 0) {
            *regular = S_ISREG(status.st_mode);
            return attributes_of(status);
        }
        return FILE_ATTRIBUTE_NORMAL; // dangling or looping: still handed to the copy
    }
    return FILE_ATTRIBUTE_NORMAL;
}

// Adds one name to the listing, unless it is longer than LONGEST_NAME; false when storage runs out.
bool add_match(listing *matches, const char *name, DWORD attributes, bool regular) {
    std::size_t length = std::strlen(name) + 1;
    if (length > LONGEST_NAME + 1)
        return true; // no path holds it, so no open could copy it: left out, never cut
    if (matches->names == nullptr || matches->names_size + length > matches->names_room) {
        std::size_t room = matches->names_room * 2 + length + 4096;
        auto *names = static_cast<char *>(std::realloc(matches->names, room));
        if (names == nullptr)
            return false;
        matches->names = names;
        matches->names_room = room;
    }
    if (matches->count == matches->entries_room) {
        std::size_t room = matches->entries_room * 2 + 64;
        auto *entries = static_cast<listing_entry *>(std::realloc(matches->entries, room * sizeof(listing_entry)));
        if (entries == nullptr)
            return false;
        matches->entries = entries;
        matches->entries_room = room;
    }
    std::memcpy(matches->names + matches->names_size, name, length);
    std::uint64_t key = 0;
    for (std::size_t index = 0; index < 8; ++index)
        key = key << 8 | (index < length ? static_cast<unsigned char>(name[index]) : 0u);
    matches->entries[matches->count] = {key, matches->names_size, attributes, regular};
    ++matches->count;
    matches->names_size += length;
    return true;
}

// Puts the matches in byte order of their names.
void sort_matches(listing *matches) {
    const char *names = matches->names;
    if (names == nullptr)
        return; // nothing matched
    std::sort(matches->entries, matches->entries + matches->count,
              [names](const listing_entry &left, const listing_entry &right) {
                  if (left.key != right.key)
                      return left.key < right.key;
                  // The same first 8 bytes: names that ended among them are the same name.
                  if ((left.key & 0xff) == 0)
                      return false;
                  return std::strcmp(names + left.offset + 8, names + right.offset + 8) < 0;
              });
}

// Gathers the names of directory_name that match mask, and keeps the directory open.
bool list_directory(listing *matches, const char *directory_name, const char *mask) {
    int directory_fd = open(directory_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd < 0)
        return false;
    matches->folder = fdopendir(directory_fd);
    if (matches->folder == nullptr) {
        close(directory_fd);
        return false;
    }
    matches->directory = directory_fd;
    // A read error ends the listing, as the end of the directory does.
    while (dirent *entry = readdir(matches->folder)) {
        if (!wildcard_match(mask, entry->d_name))
            continue;
        bool regular = false;
        DWORD attributes = lookup_attributes(directory_fd, entry->d_name, entry->d_type, &regular);
        if (!add_match(matches, entry->d_name, attributes, regular))
            return false;
    }
    sort_matches(matches);
    return true;
}

// Looks up the one name of a mask without wildcards; a final symbolic link is not followed.
bool look_up_name(listing *matches, const char *pattern, const char *mask) {
    struct stat status {};
    if (fstatat(AT_FDCWD, pattern, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    DWORD attributes = attributes_of(status);
    if (S_ISLNK(status.st_mode) && stat(pattern, &status) == 0)
        attributes = attributes_of(status);
    return add_match(matches, mask, attributes, S_ISREG(status.st_mode));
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

} // namespace

bool lists_folder(const char *pattern) {
    return has_wildcard(last_component(pattern));
}

listing *list_matches(const char *pattern) {
    const char *mask = last_component(pattern);
    if (*mask == '\0')
        return nullptr;

    auto *matches = static_cast<listing *>(std::calloc(1, sizeof(listing)));
    if (matches == nullptr)
        return nullptr;
    matches->directory = -1;

    bool listed;
    if (!lists_folder(pattern)) {
        listed = look_up_name(matches, pattern, mask);
    } else {
        char *directory = directory_of(pattern, mask);
        listed = directory != nullptr && list_directory(matches, directory, mask);
        std::free(directory);
    }
    if (!listed || matches->count == 0) {
        free_listing(matches);
        return nullptr;
    }
    return matches;
}

void free_listing(listing *matches) {
    if (matches->folder != nullptr)
        closedir(matches->folder);
    std::free(matches->names);
    std::free(matches->entries);
    std::free(matches);
}
