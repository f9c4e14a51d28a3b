// The POSIX layer's file records: what a file or standard handle holds, and what the kernel copy
// may ask of one. Only files.cpp writes a record's buffering state.
#pragma once

#include "posix/posix.h"
#include "posix/share.h"

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>
#include <type_traits>

// The size of a read-ahead or write-behind buffer: above the size of one copy buffer, so the
// system is called once for many of them.
constexpr std::size_t SYSTEM_CALL_SIZE = std::size_t{128} * 1024;

// The descriptors that one file handle holds from CreateFileA to CloseHandle. While it opens a file
// that a lease holds, CreateFileA takes one more for a moment, never beside the kernel copy.
constexpr long HANDLE_DESCRIPTORS = 1;

enum class buffering { none, read_ahead, write_behind };

struct file_record : handle_record {
    int descriptor = -1;
    buffering mode = buffering::none;
    unsigned char *buffer = nullptr; // obtained at the first call that needs it
    std::size_t start = 0;           // read ahead: the first byte not yet handed out
    std::size_t count = 0;           // read ahead: bytes held; write behind: bytes pending
    off_t position = 0;              // read ahead: where the reads have reached; write behind: where a
                                     // write goes until the handle is moved to the end (0 at the open)
    off_t size = 0;                  // read ahead: the size the open found
    bool sizes_true = false;         // read ahead: the file system's sizes are true (ends_source)
    bool at_end = false;             // read ahead: a read found the end of the file (ends_source)
    bool appending = false;          // write behind: moved to the end, where every write then lands
    bool descriptor_appends = false; // write behind: the descriptor is O_APPEND (the kernel copy's is not)
    bool failed = false;             // write behind: a system write failed; nothing more is written
    bool held = false;               // a regular file, entered in the share rules' table as shares
    held_file shares{};
};

static_assert(std::is_trivially_destructible_v<file_record>, "a closed record is freed without its destructor");

// The descriptor of a file or standard handle; -1 for anything else.
int descriptor_of(HANDLE handle);

// Notes a regular file that DeleteFileA found free to go but could not remove: the first open of that
// same file (by device and inode) for writing with OPEN_ALWAYS empties it, once the share rules let
// the open go on, as if it had been deleted and made again. One that cannot be emptied either (an
// append-only file) keeps its bytes.
void empty_at_first_open(const struct stat &file);

// The descriptors that copy_in_kernel holds while it runs, beside its two handles': its pipe's ends.
constexpr long KERNEL_COPY_DESCRIPTORS = 2;

// What the kernel copy asks of its two files, and tells them.
//
// Whether a read or a kernel move that gave got of the asked bytes, moved bytes past where the
// source's reads had reached, found the end of a source read ahead. Only one that gives nothing must
// mean it; a short one does where it reaches the size the open found on a file system whose sizes are
// true (a disk's, tmpfs), which saves the read that would give 0. A size of 0 says nothing (/proc),
// nor does a short read before it, nor any on FUSE, network file systems, /sys (4096 whatever it
// holds) or an overlay, which may give less than asked and hold more than their sizes say.
bool ends_source(HANDLE source, off_t moved, std::size_t got, std::size_t asked);
// The bytes of the size a source's open found that nothing has read yet; -1 unless the source is
// read ahead, holds nothing read and not handed out, and has not found its end.
off_t unread_since_open(HANDLE source);
// Writes out what an output written behind and moved to its end holds, and gives the kernel copy its
// descriptor to write at offsets of its own, each the file's end when it writes; false for any other
// output, or when the pending bytes could not be written.
bool ready_for_kernel_copy(HANDLE output);
// Notes bytes moved inside the kernel: the source has moved on by moved (and, when ended, found
// its end).
void note_kernel_move(HANDLE source, off_t moved, bool ended);
// Fails an output that may take no more bytes: a byte after a gap must never be written.
void fail_output(HANDLE output);
