// The POSIX layer's buffering: a regular file read ahead or written behind in SYSTEM_CALL_SIZE
// calls, each in a record of its own, and what the kernel copy asks of them.
#pragma once

#include "platform.h"

#include <cstddef>
#include <sys/types.h>

// The size of a read-ahead or write-behind buffer: above the size of one copy buffer, so the
// system is called once for many of them.
constexpr std::size_t SYSTEM_CALL_SIZE = std::size_t{128} * 1024;

// A source read ahead, from start_read_ahead to stop_read_ahead or finish_read_ahead. Every field
// is written by this room alone.
struct read_ahead {
    unsigned char *buffer; // obtained at the first read that needs it
    std::size_t next;      // the first byte of buffer not yet handed out
    std::size_t held;      // the bytes that the last system read put in buffer
    off_t reached;         // where the system reads, and the kernel's moves, have reached
    off_t size;            // the size that the open found
    bool sizes_true;       // the file system's sizes are true (ends_source)
    bool at_end;           // a read or a kernel move found the end of the file (ends_source)
};

// An output written behind, from start_write_behind to stop_write_behind or finish_write_behind.
// Every field is written by this room alone.
struct write_behind {
    unsigned char *buffer;   // obtained at the first write that needs it
    std::size_t pending;     // bytes gathered in buffer, not yet written
    bool at_end;             // moved to its end, where every write then lands
    bool descriptor_appends; // the descriptor is O_APPEND, as opened (the kernel copy's is not)
    bool failed;             // a system write failed: nothing more is written
};

// A source of size bytes, as its open found it, on a file system of type (file_system_of).
void start_read_ahead(read_ahead *file, off_t size, unsigned long type);
// ReadFile: hands out held bytes, refilling with one large read.
BOOL read_ahead_into(read_ahead *file, int descriptor, unsigned char *buffer, DWORD size, LPDWORD size_read);
// Ends the read-ahead before a call that needs the descriptor itself; gives where Windows has the
// handle: after the bytes handed out, not after those read ahead.
off_t stop_read_ahead(read_ahead *file);
// At the close: gives the buffer back.
void finish_read_ahead(read_ahead *file);

// An output opened O_APPEND, at 0 until it is moved to its end.
void start_write_behind(write_behind *file);
// WriteFile on an output moved to its end: gathers the bytes, writing out the gathered ones when full.
BOOL write_behind_from(write_behind *file, int descriptor, const unsigned char *bytes, DWORD size,
                       LPDWORD size_written);
// SetFilePointerEx by 0 from the current position or the end (to_end): moved to its end, the output
// stays there; the end reported counts the bytes gathered, as Windows reports it once they are written.
BOOL move_written_behind(write_behind *file, int descriptor, bool to_end, PLARGE_INTEGER position);
// Ends the write-behind before a call that needs the descriptor itself: writes out what it holds and
// lets the descriptor write where it is moved; false, still written behind, when the pending bytes
// could not be written. The handle is then at its end if at_end, else at 0.
bool stop_write_behind(write_behind *file, int descriptor);
// At the close: writes out what it holds and gives the buffer back; false when that write failed, or
// one before it.
bool finish_write_behind(write_behind *file, int descriptor);

// What the kernel copy asks of its two files, and tells them.
//
// Whether a read or a kernel move that gave got of the asked bytes, moved bytes past where the
// source's reads had reached, found the end of a source read ahead. Only one that gives nothing must
// mean it; a short one does where it reaches the size the open found on a file system whose sizes are
// true (a disk's, tmpfs), which saves the read that would give 0. A size of 0 says nothing (/proc),
// nor does a short read before it, nor any on FUSE, network file systems, /sys (4096 whatever it
// holds) or an overlay, which may give less than asked and hold more than their sizes say.
bool ends_source(const read_ahead *source, off_t moved, std::size_t got, std::size_t asked);
// The bytes of the size a source's open found that nothing has read yet; -1 when it holds bytes read
// and not handed out, or has found its end.
off_t unread_since_open(const read_ahead *source);
// Writes out what an output moved to its end holds, and gives the kernel copy its descriptor to write
// at offsets of its own, each the file's end when it writes; false for an output not moved to its
// end, or when the pending bytes could not be written.
bool ready_for_kernel_copy(write_behind *output, int descriptor);
// Notes bytes moved inside the kernel: the source has moved on by moved (and, when ended, found
// its end).
void note_kernel_move(read_ahead *source, off_t moved, bool ended);
// Fails an output that may take no more bytes: a byte after a gap must never be written.
void fail_output(write_behind *output);
