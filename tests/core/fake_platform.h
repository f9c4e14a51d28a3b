// A recording fake of the platform: in-memory files and searches, every call logged, any call made to fail.
#pragma once

#include "platform.h"

#include <map>
#include <set>
#include <string>
#include <vector>

struct fake_entry {
    std::string name;
    DWORD attributes;
};

// How GetFullPathNameA answers for one pattern, when the default will not do.
struct fake_full_path {
    std::string path;
    long name_start; // offset of the last component in path, or -1 for none
    DWORD result;    // the length it reports
};

// One HeapAlloc: the size asked for and the block given (null when refused).
struct fake_storage {
    SIZE_T size;
    void *block;
};

struct fake_platform {
    std::map<std::string, std::string> files;                // name -> contents
    std::map<std::string, std::vector<fake_entry>> searches; // pattern -> what the search returns
    std::map<std::string, fake_full_path> full_paths;        // pattern -> answer
    std::string standard_output;                             // bytes written to the standard output handle
    std::vector<std::string> calls;                          // one line per call, in order

    // Faults: the n-th call (from 1) of an operation fails; a short write puts half.
    std::map<std::string, std::set<int>> fail;
    std::map<std::string, std::set<int>> short_write;
    std::map<std::string, int> counts;
    bool refuse_storage = false;                // every HeapAlloc gives null
    std::vector<fake_storage> storage_requests; // every HeapAlloc, in order
    bool standard_output_closed = false;
    DWORD read_size_cap = 0; // when not 0, no read gives more than this

    // copy_in_kernel declines while this is negative; otherwise it moves at most this many bytes of
    // what is left of the source to the end of the output, as a kernel copy stopped partway would.
    long kernel_copy_limit = -1;
    std::vector<std::string> kernel_copies; // every copy_in_kernel, apart from calls so its log stays as it was

    int open_handles = 0;
    int most_open_handles = 0; // the most file handles open at once
    DWORD handles_hinted = 0;  // what hint_handles_held said, 0 until it is called
    std::size_t calls_before_hint = 0;
    int open_searches = 0;
    long storage_blocks = 0;
};

extern fake_platform fake;

// Clears every file, search, call and fault.
void reset_fake();

// What ExitProcess throws, so that a test can run the driver and go on.
struct fake_exit {
    UINT status;
};

// Runs the driver with these arguments (program name first) over the fake; gives the exit status.
UINT run_append(const std::vector<std::string> &arguments);

// The calls of one operation only, e.g. calls_of("WriteFile").
std::vector<std::string> calls_of(const std::string &operation);
