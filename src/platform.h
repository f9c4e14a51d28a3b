// The operating-system operations append uses, as KERNEL32 names them; declared here where the platform lacks
// them. The interface between the core (src/core) and each platform (src/posix, src/windows).
#pragma once

#ifdef _WIN32

#include <windows.h>

// Where the Windows program must do more than KERNEL32 alone, src/windows gives its own form of the
// operation, and the core's name for it points there; every other operation is KERNEL32's.
//
// GetFullPathNameA: the full path in its \\?\ form (\\?\C:\..., \\?\UNC\server\share\...), so that a
// found entry's name written over its last component opens as exactly that entry: no device name
// (AUX, NUL, COM1...) and no trailing dot or space rewrites it, and it opens past MAX_PATH. A path
// that already begins \\?\ or \\.\ is given as it is. (src/windows/full_path.cpp)
DWORD WINAPI verbatim_full_path_name(LPCSTR name, DWORD size, LPSTR buffer, LPSTR *file_part);
// FindFirstFileA, FindNextFileA: the wide search, each name in the ANSI code page only when it
// converts exactly and fits cFileName; else its short name when that converts, else the entry is
// passed over. Never a name cut or best-fitted into another file's. (src/windows/search.cpp)
HANDLE WINAPI find_first_exact_name(LPCSTR pattern, LPWIN32_FIND_DATAA found);
BOOL WINAPI find_next_exact_name(HANDLE search, LPWIN32_FIND_DATAA found);
// DeleteFileA: refuses the file that a standard handle holds, by volume serial number and file
// index; KERNEL32 would delete it whenever its holder shares delete, as `>>` often does.
// (src/windows/delete.cpp)
BOOL WINAPI delete_file_unless_standard(LPCSTR name);

// The rooms that give these forms call KERNEL32's own, and so are built without the names.
#ifndef APPEND_WINDOWS_SIDE
#define GetFullPathNameA verbatim_full_path_name
#define FindFirstFileA find_first_exact_name
#define FindNextFileA find_next_exact_name
#define DeleteFileA delete_file_unless_standard
#endif

#else

#include <cstddef>
#include <cstdint>

#define WINAPI

using BOOL = int;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using LONGLONG = std::int64_t;
using UINT = unsigned int;
using HANDLE = void *;
using LPVOID = void *;
using LPCVOID = const void *;
using LPSTR = char *;
using LPCSTR = const char *;
using LPDWORD = DWORD *;
using SIZE_T = std::size_t;

struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED *;
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES *;

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER *;

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

#define MAX_PATH 260

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    // Room for every name a Linux folder lists, not KERNEL32's MAX_PATH: ext4, XFS, btrfs and tmpfs stop
    // at 255 bytes, but exFAT, vfat, ntfs3 and CIFS hold 255 UTF-16 units, up to 765 bytes of UTF-8, and
    // FUSE lists names of up to 4095 bytes (and opens those of up to 1024). No path holds a longer one.
    char cFileName[4096];
    char cAlternateFileName[14];
};
using LPWIN32_FIND_DATAA = WIN32_FIND_DATAA *;

#define TRUE 1
#define FALSE 0
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

#define STD_INPUT_HANDLE (static_cast<DWORD>(-10))
#define STD_OUTPUT_HANDLE (static_cast<DWORD>(-11))
#define STD_ERROR_HANDLE (static_cast<DWORD>(-12))

// Directory search.
HANDLE WINAPI FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA found);
BOOL WINAPI FindNextFileA(HANDLE search, LPWIN32_FIND_DATAA found);
BOOL WINAPI FindClose(HANDLE search);

// Names.
DWORD WINAPI GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR *file_part);
BOOL WINAPI DeleteFileA(LPCSTR name);

// Files.
HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                          DWORD flags, HANDLE template_file);
BOOL WINAPI SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER position, DWORD method);
BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD size_read, LPOVERLAPPED overlapped);
BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD size_written, LPOVERLAPPED overlapped);
BOOL WINAPI CloseHandle(HANDLE object);

// Storage.
HANDLE WINAPI GetProcessHeap();
LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T size);
BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID block);

// Console and process.
HANDLE WINAPI GetStdHandle(DWORD which);
[[noreturn]] void WINAPI ExitProcess(UINT status);

#endif

// The operations of the tool's own beside KERNEL32's, on every platform. Each is a hint that the
// platform may take or decline; Windows declines them all.
//
// Moves what is left of source to the end of output without passing the bytes through the caller,
// where the platform can. It may move all of it, part or nothing, and gives the number of bytes
// moved; the caller copies whatever is left as it would have copied all of it.
LONGLONG copy_in_kernel(HANDLE source, HANDLE output);
// Tells an open search the pattern that will be searched after it, or that none will (null), right
// after FindFirstFileA: the platform may prepare it. It changes nothing that any call gives.
void hint_next_pattern(HANDLE search, LPCSTR next_pattern);
// Tells the platform, once before the first search, how many file handles the copy holds open at
// once at most: the platform may keep room for them beside what it opens of its own accord.
void hint_handles_held(DWORD handles);
