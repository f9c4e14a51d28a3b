// The POSIX layer's kernel copy: copy_in_kernel, with copy_file_range or splice.
//
// copy_in_kernel moves a regular source that nothing has been read from to an output written
// behind (buffering.cpp); whatever it leaves, the caller's reads copy. Neither call takes an O_APPEND
// output, so each move writes at the end that the output has just before it: bytes that another
// program appends between two moves stay, and a truncation leaves no hole.
#include "posix/buffering.h"
#include "posix/files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Below this size a source goes through the copy buffers, where one read and one write cost less
// than a kernel copy and the two calls it needs beside it (taking O_APPEND off the output and finding
// its end): measured on tmpfs and ext4 with 5,000 files of each size, reads and writes took 0.95 of
// the kernel copy's time at 6,000 bytes, 0.96 at 12,000, 0.97 at 24,000 and 0.99 to 1.00 at 48,000.
constexpr off_t KERNEL_COPY_MINIMUM = 32768;

// From this size up, a source whose output is on a file system without a copy of its own (ext4,
// tmpfs) is spliced through a pipe of SPLICE_PIPE_SIZE, made for it: a few large moves cost less than
// copy_file_range's many of 64 KiB, about 4 % of a 256 MiB copy on either. Elsewhere
// copy_file_range may share the blocks instead of copying them (btrfs, XFS) or copy on the server.
constexpr off_t SPLICE_MINIMUM = off_t{1} << 20;
constexpr int SPLICE_PIPE_SIZE = 1 << 20;

// The most one copy_file_range asks for: a length that size_t and ssize_t hold on 32-bit hosts
// too, above the most the kernel moves in one call (just under 2 GiB).
constexpr off_t COPY_RANGE_MOST = off_t{1} << 30;

// What one call asks for: one byte more than is left, so that a call short by it shows the end
// (ends_source), but no more than most. A call that moves nothing before the size proves nothing, as
// a read of it would: some kernels (5.3 to 5.18) move nothing from a file of /sys or /proc.
std::size_t asked_for(off_t left, off_t most) {
    return static_cast<std::size_t>(std::min(left + 1, most));
}

// Where the next move writes: the output's end as it is now.
bool find_end(int output, loff_t *end) {
    struct stat status {};
    if (fstat(output, &status) != 0)
        return false;
    *end = status.st_size;
    return true;
}

// Whether an output's file system has no copy of its own, so that splice serves a big source better.
bool splices_into(HANDLE output) {
    unsigned long type = file_system_of_file(output);
    return type == EXT4_SUPER_MAGIC || type == TMPFS_MAGIC;
}

// Splices what is left of the size the source's open found, and one byte more, to the output's end
// through a pipe of its own, by the same rules as copy_in_kernel's copy_file_range. Every byte taken
// from the source goes on to the output or back to the source: when the output stops taking them,
// the source is put back after the last byte it took (or, should that fail, the output fails, so
// that no byte is ever written after a gap). Gives the bytes moved, or -1 when nothing was spliced;
// ended when the source was found to end.
LONGLONG splice_to_end(HANDLE source_handle, HANDLE output_handle, off_t left, bool *ended) {
    read_ahead *from = read_ahead_of(source_handle);
    int source = descriptor_of(source_handle);
    int output = descriptor_of(output_handle);
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        return -1;
    int room = fcntl(pipe_ends[1], F_SETPIPE_SZ, SPLICE_PIPE_SIZE);
    if (room <= 0)
        room = fcntl(pipe_ends[1], F_GETPIPE_SZ); // the default size serves
    LONGLONG moved = room > 0 ? 0 : -1;
    while (moved >= 0) {
        std::size_t want = asked_for(left, room);
        ssize_t taken;
        do
            taken = splice(source, nullptr, pipe_ends[1], nullptr, want, SPLICE_F_MOVE);
        while (taken < 0 && errno == EINTR);
        if (taken < 0 && moved == 0)
            moved = -1; // refused: copy_file_range may do it
        if (taken < 0 || (taken == 0 && left > 0))
            break; // or failed, or shrunk: the reads take the rest
        ssize_t held = taken;
        loff_t end = 0;
        while (held > 0 && find_end(output, &end)) {
            ssize_t put = splice(pipe_ends[0], nullptr, output, &end, static_cast<std::size_t>(held), SPLICE_F_MOVE);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                break;
            held -= put;
            moved += put;
        }
        if (held > 0) {
            if (lseek(source, -held, SEEK_CUR) < 0)
                fail_output(write_behind_of(output_handle));
            break; // the output stopped; the bytes still in the pipe go with it
        }
        left -= taken;
        *ended = ends_source(from, moved, static_cast<std::size_t>(taken), want);
        if (*ended || left < 0)
            break; // or grown since the open: the reads take the rest
    }
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    return moved;
}

// The same with copy_file_range, which a file system may do without moving the bytes at all.
LONGLONG copy_range_to_end(HANDLE source_handle, HANDLE output_handle, off_t left, bool *ended) {
    const read_ahead *from = read_ahead_of(source_handle);
    int source = descriptor_of(source_handle);
    int output = descriptor_of(output_handle);
    LONGLONG moved = 0;
    for (loff_t end = 0; find_end(output, &end);) {
        std::size_t want = asked_for(left, COPY_RANGE_MOST);
        ssize_t got = copy_file_range(source, nullptr, output, &end, want, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || (got == 0 && left > 0))
            return moved; // refused, failed, or shrunk since the open: the reads take what is left
        moved += got;
        left -= got;
        *ended = ends_source(from, moved, static_cast<std::size_t>(got), want);
        if (*ended || left < 0)
            return moved; // or grown since the open: the reads take the rest
    }
    return moved;
}

} // namespace

// Moves the bytes the source's open found to the output's end, inside the kernel, where the source
// then reads as ended. Whatever else there is the reads take, by their own rules: bytes added since
// the open, the end of a file that shrank, a file the kernel will not copy (across file systems), the
// rest of one it stops copying (a full file system, the file-size limit: the reads' own writes then
// fail at the same byte).
LONGLONG copy_in_kernel(HANDLE source, HANDLE output) {
    read_ahead *from = read_ahead_of(source);
    write_behind *to = write_behind_of(output);
    if (from == nullptr || to == nullptr)
        return 0;
    off_t left = unread_since_open(from);
    if (left < KERNEL_COPY_MINIMUM || !ready_for_kernel_copy(to, descriptor_of(output)))
        return 0;
    bool ended = false;
    LONGLONG moved = -1;
    if (left >= SPLICE_MINIMUM && splices_into(output))
        moved = splice_to_end(source, output, left, &ended);
    if (moved < 0)
        moved = copy_range_to_end(source, output, left, &ended);
    note_kernel_move(from, moved, ended);
    return moved;
}
