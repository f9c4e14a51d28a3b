// The POSIX layer's common ground: what every handle it gives out begins with.
//
// The layer stands in for KERNEL32 on Linux. Where it differs from Windows:
// - Names are kept as given: the run never changes directory, so a relative name
//   stays valid however long the current directory's own path is.
// - Share modes are open-file-description locks (F_OFD_SETLK, never waiting) on one byte
//   at 2^62 (share.cpp): share 0 takes an exclusive lock, FILE_SHARE_READ a shared one,
//   and an open whose lock conflicts fails as a sharing violation does, at once. What
//   each kind of another program's lock gives: a range lock (SQLite's bytes at 2^30,
//   Java's FileLock or lockf over a range) refuses no open, as a range lock on Windows
//   refuses none; a lock over the whole file or from some point to its end (fcntl with
//   length 0, lockf(fd, F_LOCK, 0), Java's lock() of the whole file) refuses an open
//   as another run's does, an exclusive one every open, a shared one the output's;
//   flock(2) locks are of another kind and meet none of these (but on NFS, where the
//   kernel makes them whole-file fcntl locks). DeleteFileA refuses a file on which any
//   lock is held, on any byte. CloseHandle lets an exclusive lock go before the close,
//   so a reference to the file that outlives the handle (a child's inherited
//   descriptor) keeps no exclusive share mode; a shared lock goes with the close, and
//   may stay while such a reference does. The inherited standard handles take no lock and are
//   weighed by what file they are, as handles that share reading and writing, not
//   deleting (share.cpp decides all of it). Only regular files are weighed: a device,
//   FIFO, socket or terminal conflicts with nothing, as Windows' NUL and pipes do. What
//   this cannot promise: the locks bind only programs that take them. Any other program
//   reads, writes, truncates or deletes a file that this layer holds without sharing,
//   and this layer's opens do not see the handles of other programs, but for the
//   standard handles it inherited. On a file system that takes no locks (NFS without
//   its lock service) only this process is bound, by its own table of the files it holds.
// - DeleteFileA removes only a regular file, or a link to one or to nothing (names.cpp):
//   never a folder, FIFO, socket or device, a link to one, or a link into /proc, such as
//   /dev/stdout, which Windows' DeleteFileA would not reach either.
// - No open waits for a FIFO's other end: an output on a FIFO with no reader does not
//   open. A FIFO or pipe read waits for its writers, as on Windows, and one with no
//   writer reads as empty at once; a write to a pipe, FIFO, terminal or device waits
//   for its reader, and moving such a handle to its end succeeds at position 0 (files.cpp).
//   Only a lease (Samba's oplocks, an NFS delegation) makes an open wait, for its break.
// - A handle is at 0 where nothing has moved it, as on Windows. Once an unshared output is
//   moved to its end, each of its system writes lands at the end that the file has then
//   (O_APPEND): after what another program appended, and never past a truncation.
// - A search lists the matches of one directory sorted by byte value (listing.cpp).
// - Regular files are read ahead and written behind in SYSTEM_CALL_SIZE calls (buffering.cpp), and
//   a regular source can be moved to an output inside the kernel (kernel_copy.cpp).
// - While a search's matches are copied, the page cache is warmed for the next ones, and for
//   the next pattern's, when the tree turns out not to be in it (prefetch.cpp).
#pragma once

#include "platform.h"

#include <sys/types.h>
#include <time.h>

// A narrower type silently loses files: one of 2 GiB or more, one dated after 2038, a folder whose
// entries have 64-bit positions (cmake/large-files.cmake).
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits: build with _FILE_OFFSET_BITS=64");
static_assert(sizeof(ino_t) == 8, "ino_t must be 64 bits: build with _FILE_OFFSET_BITS=64");
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits: build with _TIME_BITS=64");

enum class handle_kind { file, standard, search };

// What every record behind a HANDLE derives from: a file's (files.h) or a search's (search.cpp).
struct handle_record {
    handle_kind kind;
};

// The record behind a handle; null for a null or invalid handle.
inline handle_record *record_of(HANDLE handle) {
    return handle == nullptr || handle == INVALID_HANDLE_VALUE ? nullptr : static_cast<handle_record *>(handle);
}

// The handle that stands for a record.
inline HANDLE handle_of(handle_record *record) {
    return record;
}
