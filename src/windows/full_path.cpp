// GetFullPathNameA in its \\?\ form, for the core's paths of found entries.
#include "platform.h"

#include <cstring>

namespace {

bool starts_with(const char *text, const char *start) {
    return std::strncmp(text, start, std::strlen(start)) == 0;
}

} // namespace

// The user's name keeps Win32's rules here: GetFullPathNameA has already made its separators
// backslashes, removed its . and .. and trimmed its trailing dots and spaces. The \\?\ form only
// keeps Win32's name rules off what is written after it, which \\?\ takes as it is.
DWORD WINAPI verbatim_full_path_name(LPCSTR name, DWORD size, LPSTR buffer, LPSTR *file_part) {
    DWORD length = GetFullPathNameA(name, size, buffer, file_part);
    if (length == 0 || length >= size)
        return length;
    // A device path as the user typed it stays as it is, and so does a form that \\?\ cannot take.
    if (starts_with(buffer, "\\\\?\\") || starts_with(buffer, "\\\\.\\"))
        return length;
    bool unc = starts_with(buffer, "\\\\");
    if (!unc && !(length >= 3 && buffer[1] == ':' && buffer[2] == '\\'))
        return length;
    const char *prefix = unc ? "\\\\?\\UNC\\" : "\\\\?\\";
    DWORD skipped = unc ? 2 : 0; // the bytes of the path that the prefix stands in place of
    auto added = static_cast<DWORD>(std::strlen(prefix)) - skipped;
    if (length + added >= size)
        return length + added + 1; // the size it needs, its NUL included, as GetFullPathNameA gives it
    std::memmove(buffer + added + skipped, buffer + skipped, length - skipped + 1);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the path moved above follows the prefix
    std::memcpy(buffer, prefix, std::strlen(prefix));
    if (file_part != nullptr && *file_part != nullptr)
        *file_part += added;
    return length + added;
}
