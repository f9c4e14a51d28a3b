// The POSIX layer's buffering: a regular file read ahead or written behind in SYSTEM_CALL_SIZE
// calls, each in a record of its own, and what the kernel copy asks of them.
//
// - A regular file opened for reading alone is read ahead. On a file system whose sizes are true
//   (ext4, XFS, btrfs, tmpfs...: sizes_are_true), a short read that reaches the size the open found
//   is its end, so the ReadFile after it gives 0 bytes without asking the system again; anywhere
//   else, and on any other file system (FUSE, NFS, /proc), only a read that gives nothing is
//   (ends_source).
// - A regular file opened for writing without sharing is written behind: once moved to its end,
//   WriteFile gathers up to SYSTEM_CALL_SIZE bytes and writes them through an O_APPEND descriptor,
//   so that each system write lands at the end the file has at that moment, after whatever another
//   program appended meanwhile, and never past the end of a file that another truncated. The close
//   writes the rest. A failed or short system write makes that WriteFile (or the close) fail and
//   every later one on the handle, and nothing more is written: the file holds the bytes the
//   system took, as it would without the gathering.
#include "posix/buffering.h"

#include "posix/io.h"
#include "posix/storage.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>

namespace {

// Whether a file system's sizes are true: what it stores, read as it is stored, with no read short
// before the end. Elsewhere a file may give less than asked before its end (FUSE, NFS, CIFS, 9p) or
// hold more than its size says (/proc, /sys, a FUSE file system's own files), and an overlay may lie
// over any of them, so only a read of nothing ends a file there (reaches_end).
bool sizes_are_true(unsigned long type) {
    switch (type) {
    case EXT4_SUPER_MAGIC: // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC: // the kernel's driver; exfat-fuse is FUSE
    case ISOFS_SUPER_MAGIC:
    case SQUASHFS_MAGIC:
    case EROFS_SUPER_MAGIC_V1:
    case UDF_SUPER_MAGIC: return true;
    default: return false;
    }
}

// A read-ahead or write-behind buffer: one given back by a closed handle, else a new one.
unsigned char *take_buffer() {
    void *buffer = take_spare(SYSTEM_CALL_SIZE);
    // Page-aligned: the system copies whole pages into and out of it, which is markedly faster.
    return static_cast<unsigned char *>(buffer != nullptr ? buffer : std::aligned_alloc(4096, SYSTEM_CALL_SIZE));
}

// Whether a read that left a source at reached found its end (ends_source).
bool reaches_end(const read_ahead *file, off_t reached, std::size_t got, std::size_t asked) {
    return got == 0 || (got < asked && file->sizes_true && file->size > 0 && reached >= file->size);
}

// Makes the descriptor of an output append, or stop appending (for the kernel copy, which refuses an
// O_APPEND output, and for a write at a position of its own).
bool set_appending(write_behind *file, int descriptor, bool appends) {
    if (file->descriptor_appends == appends)
        return true;
    // F_SETFL takes the status flags only; an output's descriptor keeps the O_NONBLOCK of its open.
    if (fcntl(descriptor, F_SETFL, O_NONBLOCK | (appends ? O_APPEND : 0)) != 0)
        return false;
    file->descriptor_appends = appends;
    return true;
}

// Writes bytes at the end of an output; a failed or short write fails it.
bool append_bytes(write_behind *file, int descriptor, const unsigned char *bytes, std::size_t size) {
    if (!set_appending(file, descriptor, true) || write_taken(descriptor, bytes, size, false) != size) {
        file->failed = true;
        return false;
    }
    return true;
}

// Writes out what an output holds, at its end; after a failure nothing more is written.
bool write_pending(write_behind *file, int descriptor) {
    if (file->failed)
        return false;
    if (file->pending == 0)
        return true;
    if (!append_bytes(file, descriptor, file->buffer, file->pending))
        return false;
    file->pending = 0;
    return true;
}

// The end of an output moved there, counting the bytes it holds, once they are written.
bool report_end(write_behind *file, int descriptor, PLARGE_INTEGER position) {
    struct stat status {};
    if (!write_pending(file, descriptor) || fstat(descriptor, &status) != 0)
        return false;
    position->QuadPart = status.st_size;
    return true;
}

} // namespace

void start_read_ahead(read_ahead *file, off_t size, unsigned long type) {
    *file = {};
    file->size = size;
    file->sizes_true = sizes_are_true(type);
}

BOOL read_ahead_into(read_ahead *file, int descriptor, unsigned char *buffer, DWORD size, LPDWORD size_read) {
    if (file->next == file->held && !file->at_end) {
        if (file->buffer == nullptr)
            file->buffer = take_buffer();
        if (file->buffer == nullptr || size >= SYSTEM_CALL_SIZE) {
            // No room to read ahead into, or no need: read straight into the caller's buffer.
            ssize_t got = read_once(descriptor, buffer, size);
            if (got < 0)
                return FALSE;
            file->reached += got;
            file->at_end = reaches_end(file, file->reached, static_cast<std::size_t>(got), size);
            if (size_read != nullptr)
                *size_read = static_cast<DWORD>(got);
            return TRUE;
        }
        ssize_t got = read_once(descriptor, file->buffer, SYSTEM_CALL_SIZE);
        if (got < 0)
            return FALSE;
        file->reached += got;
        file->next = 0;
        file->held = static_cast<std::size_t>(got);
        file->at_end = reaches_end(file, file->reached, file->held, SYSTEM_CALL_SIZE);
    }
    std::size_t left = file->held - file->next;
    std::size_t given = left < size ? left : size;
    if (given == 0)
        return TRUE; // the end, found by a short read or by the kernel copy, which takes no buffer
    std::memcpy(buffer, file->buffer + file->next, given);
    file->next += given;
    if (size_read != nullptr)
        *size_read = static_cast<DWORD>(given);
    return TRUE;
}

off_t stop_read_ahead(read_ahead *file) {
    give_back(file->buffer);
    file->buffer = nullptr;
    return file->reached - static_cast<off_t>(file->held - file->next);
}

void finish_read_ahead(read_ahead *file) {
    give_back(file->buffer);
    file->buffer = nullptr;
}

void start_write_behind(write_behind *file) {
    *file = {};
    file->descriptor_appends = true;
}

BOOL write_behind_from(write_behind *file, int descriptor, const unsigned char *bytes, DWORD size,
                       LPDWORD size_written) {
    if (file->failed)
        return FALSE;
    if (file->buffer == nullptr)
        file->buffer = take_buffer();
    if (file->buffer == nullptr || file->pending + size > SYSTEM_CALL_SIZE) {
        if (!write_pending(file, descriptor))
            return FALSE;
    }
    if (file->buffer == nullptr || size > SYSTEM_CALL_SIZE) {
        if (!append_bytes(file, descriptor, bytes, size))
            return FALSE;
    } else {
        std::memcpy(file->buffer + file->pending, bytes, size);
        file->pending += size;
    }
    if (size_written != nullptr)
        *size_written = size;
    return TRUE;
}

BOOL move_written_behind(write_behind *file, int descriptor, bool to_end, PLARGE_INTEGER position) {
    if (to_end)
        file->at_end = true;
    if (position == nullptr)
        return TRUE;
    if (!file->at_end) {
        position->QuadPart = 0; // nothing has moved it, nor written through it (start_write_behind)
        return TRUE;
    }
    return report_end(file, descriptor, position) ? TRUE : FALSE;
}

bool stop_write_behind(write_behind *file, int descriptor) {
    if (!write_pending(file, descriptor) || !set_appending(file, descriptor, false))
        return false;
    give_back(file->buffer);
    file->buffer = nullptr;
    return true;
}

bool finish_write_behind(write_behind *file, int descriptor) {
    bool written = write_pending(file, descriptor);
    give_back(file->buffer);
    file->buffer = nullptr;
    return written;
}

bool ends_source(const read_ahead *source, off_t moved, std::size_t got, std::size_t asked) {
    return reaches_end(source, source->reached + moved, got, asked);
}

off_t unread_since_open(const read_ahead *source) {
    if (source->next != source->held || source->at_end)
        return -1;
    return source->size - source->reached;
}

bool ready_for_kernel_copy(write_behind *output, int descriptor) {
    return output->at_end && write_pending(output, descriptor) && set_appending(output, descriptor, false);
}

void note_kernel_move(read_ahead *source, off_t moved, bool ended) {
    source->reached += moved;
    source->at_end = source->at_end || ended;
}

void fail_output(write_behind *output) {
    output->failed = true;
}
