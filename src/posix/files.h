// The POSIX layer's file records: what a file or standard handle holds, and what the kernel copy
// may ask of one.
#pragma once

#include "posix/buffering.h"
#include "posix/posix.h"
#include "posix/share.h"

#include <type_traits>

// The descriptors that one file handle holds from CreateFileA to CloseHandle. While it opens a file
// that a lease holds, CreateFileA takes one more for a moment, never beside the kernel copy.
constexpr long HANDLE_DESCRIPTORS = 1;

// The descriptors that copy_in_kernel holds while it runs, beside its two handles': its pipe's ends.
constexpr long KERNEL_COPY_DESCRIPTORS = 2;

enum class buffering { none, read_ahead, write_behind };

// Each field names its one writer; files.cpp reads them all.
struct file_record : handle_record {
    // Set where the record is made (record_for; for a standard handle, process.cpp's table); only
    // CloseHandle changes it after, to -1 for a standard handle it closed.
    int descriptor = -1;
    buffering mode = buffering::none; // record_for; stop_buffering ends it (files.cpp)
    read_ahead ahead{};               // buffering.cpp, while mode is read_ahead
    write_behind behind{};            // buffering.cpp, while mode is write_behind
    bool held = false;                // record_for: a regular file, entered in the share rules' table as shares
    held_file shares{};               // share.cpp (note_held, let_go)
};

static_assert(std::is_trivially_destructible_v<file_record>, "a closed record is freed without its destructor");

// The descriptor of a file or standard handle; -1 for anything else.
int descriptor_of(HANDLE handle);
// The read-ahead of a source, and the write-behind of an output; null for a handle that is not
// buffered so (a standard handle, a FIFO, a shared output, one whose buffering a move or a read stopped).
read_ahead *read_ahead_of(HANDLE source);
write_behind *write_behind_of(HANDLE output);
// The type of the file system that holds a regular file (file_system_of); 0 for anything else.
unsigned long file_system_of_file(HANDLE handle);
