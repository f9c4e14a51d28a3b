// The POSIX layer's calls on the page cache, for the prefetch: whether a file's first byte is in
// it, and asking the kernel to read a file into it. Each touches a regular file only.
#pragma once

// The descriptors that each of these takes while it runs: the file's, one.
constexpr long PAGE_CACHE_DESCRIPTORS = 1;

enum class cache_state { cold, warm, unknown };

// Whether the first byte of a regular file is in the page cache, so that its read would not wait
// for the disk. A file that will not open, or is not regular, counts as warm; a file system that
// cannot say (tmpfs, which is never cold, among them) as unknown.
cache_state first_byte_cached(int directory, const char *name);

// Asks the kernel to read the start of a regular file into the page cache, and returns at once.
// Reads nothing into the process; every failure is ignored.
void warm(int directory, const char *name);
