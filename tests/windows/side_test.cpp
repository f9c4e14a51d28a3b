// The Windows side's own forms of KERNEL32's operations, on Wine or Windows: the names the search gives,
// the \\?\ full paths and the first delete. Prints each fault and ends with 1 if there was one.
#include "windows/search.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int faults = 0;

void fault(const char *what, const std::string &detail) {
    std::printf("FAIL  %s: %s\n", what, detail.c_str());
    ++faults;
}

// The code pages a row holds for.
enum class code_page { ANY, UTF8, OTHER };

bool holds_here(code_page page) {
    return page == code_page::ANY || (page == code_page::UTF8) == (GetACP() == CP_UTF8);
}

std::wstring repeated(wchar_t unit, std::size_t count) {
    return std::wstring(count, unit);
}

std::string utf8_of(const std::wstring &wide) {
    char bytes[2048];
    int length = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, bytes, sizeof bytes, nullptr, nullptr);
    return length > 0 ? std::string(bytes, static_cast<std::size_t>(length - 1)) : std::string("?");
}

struct name_row {
    const char *what;
    code_page page;
    std::wstring name;
    std::wstring short_name;
    std::string given; // cFileName, in the code page; empty: the entry is passed over
};

void check_names() {
    const std::wstring SUN = L"\u65e5";
    const std::wstring NAME_259 = L"a" + repeated(SUN[0], 86); // 259 bytes of UTF-8
    const std::wstring NAME_301 = L"a" + repeated(SUN[0], 100);
    const name_row ROWS[] = {
        {"an ASCII name is its own", code_page::ANY, L"main.c", L"", "main.c"},
        {"a name of 259 bytes in UTF-8 is its own", code_page::UTF8, NAME_259, L"A1B2~1", utf8_of(NAME_259)},
        {"a name of 301 bytes in UTF-8 is its short name", code_page::UTF8, NAME_301, L"A1B2~2", "A1B2~2"},
        {"a CJK name outside its code page is its short name", code_page::OTHER, NAME_259, L"A1B2~1", "A1B2~1"},
        {"a long name without a short one is passed over", code_page::ANY, NAME_301, L"", ""},
        {"259 bytes of UTF-8 fit with their NUL", code_page::UTF8, L"a" + repeated(L'\u00e9', 129), L"A~1",
         "a" + utf8_of(repeated(L'\u00e9', 129))},
        {"260 bytes of UTF-8 do not: the short name", code_page::UTF8, repeated(L'\u00e9', 130), L"E~1", "E~1"},
        {"130 characters of the code page fit", code_page::OTHER, repeated(L'\u00e9', 130), L"E~1",
         std::string(130, '\xe9')},
        {"a name that only best fits is never best-fitted", code_page::OTHER, L"\u0109.txt", L"C~1.TXT", "C~1.TXT"},
        {"a lone surrogate has no exact form: the short name", code_page::ANY, L"\xd800x.txt", L"X~1.TXT", "X~1.TXT"},
        {"a lone surrogate without a short name is passed over", code_page::ANY, L"\xd800x.txt", L"", ""},
        {"a short name without an exact form is no way in", code_page::OTHER, L"\u65e5.txt", L"\u65e5~1.TXT", ""},
    };
    for (const name_row &row : ROWS) {
        if (!holds_here(row.page))
            continue;
        WIN32_FIND_DATAW wide{};
        wide.dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
        wide.nFileSizeLow = 1234;
        wcsncpy(wide.cFileName, row.name.c_str(), MAX_PATH - 1);
        wcsncpy(wide.cAlternateFileName, row.short_name.c_str(), 13);
        WIN32_FIND_DATAA found;
        std::memset(&found, 'z', sizeof found);
        bool given = found_in_code_page(wide, &found);
        if (given != !row.given.empty())
            fault(row.what, given ? "given as " + std::string(found.cFileName) : "passed over");
        else if (given && row.given != found.cFileName)
            fault(row.what, "given as " + std::string(found.cFileName) + ", not " + row.given);
        else if (given && (found.nFileSizeLow != 1234 || found.dwFileAttributes != FILE_ATTRIBUTE_ARCHIVE))
            fault(row.what, "the size or the attributes are not the entry's");
    }
}

struct path_row {
    const char *name;
    const char *full;
    const char *file_part; // null: none is given
};

void check_full_paths() {
    const path_row ROWS[] = {
        {"C:\\dir\\*.c", "\\\\?\\C:\\dir\\*.c", "*.c"},
        {"C:/dir/sub/../x?.txt", "\\\\?\\C:\\dir\\x?.txt", "x?.txt"},
        {"C:\\dir\\.\\report.txt.", "\\\\?\\C:\\dir\\report.txt", "report.txt"},
        {"\\\\server\\share\\d\\*", "\\\\?\\UNC\\server\\share\\d\\*", "*"},
        {"\\\\?\\C:\\kept\\*", "\\\\?\\C:\\kept\\*", "*"},
        {"\\\\.\\pipe\\name", "\\\\.\\pipe\\name", "name"},
        // What the user typed keeps Win32's rules: this names the device, and has no file part.
        {"C:\\dir\\aux.c", "\\\\.\\aux", nullptr},
    };
    for (const path_row &row : ROWS) {
        char buffer[1000];
        char *file_part = nullptr;
        DWORD length = verbatim_full_path_name(row.name, sizeof buffer, buffer, &file_part);
        std::string wanted = row.full;
        if (length != wanted.size() || wanted != buffer)
            fault(row.name, "gave " + std::to_string(length) + " " + std::string(length < sizeof buffer ? buffer : ""));
        else if (row.file_part == nullptr ? file_part != nullptr
                                          : file_part == nullptr || std::strcmp(file_part, row.file_part) != 0)
            fault(row.name, "the file part is " + std::string(file_part ? file_part : "null"));
    }
    // The bound: the \\?\ form and its NUL just fit, or the size they need is given.
    const char *NAME = "C:\\dir\\x";
    const DWORD SIZE = 4 + 8 + 1;
    for (DWORD size : {SIZE, SIZE - 1}) {
        char buffer[SIZE];
        std::memset(buffer, 'z', sizeof buffer);
        char *file_part = nullptr;
        DWORD length = verbatim_full_path_name(NAME, size, buffer, &file_part);
        bool fits = size == SIZE;
        if (fits ? length != SIZE - 1 || std::strcmp(buffer, "\\\\?\\C:\\dir\\x") != 0 : length < size)
            fault("a path at the bound", "size " + std::to_string(size) + " gave " + std::to_string(length));
        if (!fits && buffer[SIZE - 1] != 'z')
            fault("a path past the bound", "written past its size");
    }
}

bool exists(const char *name) {
    return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}

void make(const char *name) {
    HANDLE file = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, "old\n", 4, &written, nullptr);
    CloseHandle(file);
}

void check_delete() {
    make("held.txt");
    make("other.txt");
    bool linked = CreateHardLinkA("link.txt", "held.txt", nullptr) != FALSE;
    if (!linked)
        fault("a hard link to the held file", "none could be made in this folder");
    // Held as standard output, the way a shell holds the target of `>>`: writing, sharing everything.
    HANDLE held = CreateFileA("held.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE was = GetStdHandle(which);
        SetStdHandle(which, held);
        const char *name = which == STD_INPUT_HANDLE ? "input" : which == STD_OUTPUT_HANDLE ? "output" : "error";
        if (delete_file_unless_standard("held.txt") != FALSE || GetLastError() != ERROR_SHARING_VIOLATION)
            fault("the file that a standard handle holds is kept", name);
        if (linked && delete_file_unless_standard("link.txt") != FALSE)
            fault("the file that a standard handle holds is kept under another name", name);
        SetStdHandle(which, was);
    }
    SetStdHandle(STD_OUTPUT_HANDLE, held);
    if (delete_file_unless_standard("other.txt") == FALSE || exists("other.txt"))
        fault("another file is deleted while a standard handle holds a file", "other.txt is still there");
    if (delete_file_unless_standard("missing.txt") != FALSE || GetLastError() != ERROR_FILE_NOT_FOUND)
        fault("a missing file", "not KERNEL32's answer");
    SetStdHandle(STD_OUTPUT_HANDLE, standard_output);
    CloseHandle(held);
    if (!exists("held.txt"))
        fault("the file that a standard handle holds is kept", "it is gone after the handle's close");
    if (delete_file_unless_standard("held.txt") == FALSE || exists("held.txt"))
        fault("a file that no standard handle holds any more is deleted", "held.txt is still there");
    DeleteFileA("link.txt");
}

} // namespace

int main() {
    check_names();
    check_full_paths();
    check_delete();
    std::printf("%s: the Windows side's forms, in code page %u\n", faults ? "FAIL" : "ok", GetACP());
    return faults ? 1 : 0;
}
