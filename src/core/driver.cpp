// The command-line driver: selects the output, walks the matches of every pattern, ends with status 1.
#include "core/append.h"
#include "platform.h"

#include <cstring>

namespace {

char output_name[PATH_BUFFER_SIZE];
char full_path[PATH_BUFFER_SIZE];
WIN32_FIND_DATAA found;

// Hands every match of one pattern that is not a directory to append_file; next_pattern is the
// one searched after it, or null.
void append_matches(const char *pattern, const char *next_pattern) {
    char *name_start = nullptr;
    DWORD length = GetFullPathNameA(pattern, PATH_BUFFER_SIZE, full_path, &name_start);
    // A path that does not fit, or has no last component to put a match's name in, adds nothing.
    if (length == 0 || length >= PATH_BUFFER_SIZE || name_start == nullptr)
        return;
    auto room = static_cast<std::size_t>(full_path + PATH_BUFFER_SIZE - name_start);

    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    hint_next_pattern(search, next_pattern);
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            continue;
        std::size_t size = strnlen(found.cFileName, sizeof found.cFileName) + 1;
        if (size > sizeof found.cFileName || size > room)
            continue; // never write past full_path
        std::memcpy(name_start, found.cFileName, size);
        append_file(full_path, output_name);
    } while (FindNextFileA(search, &found) != FALSE);
    FindClose(search);
}

} // namespace

void append_main(int argument_count, char **arguments) {
    hint_handles_held(HANDLES_HELD_AT_ONCE);
    int first_pattern = 1;
    output_name[0] = '\0';
    if (argument_count > 1 && arguments[1][0] == '/') {
        const char *name = arguments[1] + 1;
        std::size_t length = strnlen(name, PATH_BUFFER_SIZE);
        // Cutting a longer name would delete and rebuild some other file: refuse it.
        if (length == PATH_BUFFER_SIZE)
            ExitProcess(1);
        std::memcpy(output_name, name, length + 1);
        DeleteFileA(output_name);
        first_pattern = 2;
    }
    for (int index = first_pattern; index < argument_count; ++index)
        append_matches(arguments[index], index + 1 < argument_count ? arguments[index + 1] : nullptr);
    ExitProcess(1);
}
