/* The reference for text on standard output: each line of a file written as CR LF text with one write. */
/*
 *   line_writer FILE        one write per line, straight from the line's own buffer
 *   line_writer -t FILE     the same writes, with the tool's work between them
 *
 * -t makes the writes, sizes and order that the tool makes (strace shows the same list) and does
 * between them what the tool does: hands out the file in 4,096-byte pieces from 128 KiB reads,
 * writes what is pending before each piece, gathers lines in a 256-byte buffer (a longer line
 * goes out in 256-byte parts) and doubles each line feed into a 512-byte buffer on the stack. A
 * pipe's reader meets its writes as it meets the tool's, so the tool's time over this one is
 * what its platform layer costs on top of that work.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { READ_SIZE = 1 << 17, LINE_ROOM = 1 << 16, PIECE = 4096, PENDING_ROOM = 256 };

static char input[READ_SIZE];

static int write_all(const char *bytes, size_t size) {
    while (size > 0) {
        ssize_t put = write(STDOUT_FILENO, bytes, size);
        if (put <= 0)
            return 0;
        bytes += put;
        size -= (size_t)put;
    }
    return 1;
}

static int one_write_per_line(int source) {
    static char line[LINE_ROOM + 2];
    size_t held = 0;
    ssize_t got;
    while ((got = read(source, input, sizeof input)) > 0) {
        const char *from = input;
        const char *end = input + got;
        while (from < end) {
            const char *feed = memchr(from, '\n', (size_t)(end - from));
            size_t take = (size_t)((feed != NULL ? feed : end) - from);
            if (held + take > LINE_ROOM)
                return 3; /* the workload's lines are far shorter */
            memcpy(line + held, from, take);
            held += take;
            from += take;
            if (feed != NULL) {
                line[held++] = '\r';
                line[held++] = '\n';
                if (!write_all(line, held))
                    return 1;
                held = 0;
                ++from;
            }
        }
    }
    return held == 0 || write_all(line, held) ? 0 : 1;
}

static char pending[PENDING_ROOM];
static size_t pending_count;

/* Writes what is pending, each line feed doubled to CR LF through a buffer on the stack. */
static int flush_pending(void) {
    if (pending_count == 0)
        return 1;
    char translated[2 * PENDING_ROOM];
    char *to = translated;
    for (const char *from = pending; from != pending + pending_count;) {
        size_t left = (size_t)(pending + pending_count - from);
        const char *feed = memchr(from, '\n', left);
        size_t run = feed != NULL ? (size_t)(feed - from) : left;
        memcpy(to, from, run);
        to += run;
        from += run;
        if (feed != NULL) {
            *to++ = '\r';
            *to++ = '\n';
            ++from;
        }
    }
    pending_count = 0;
    return write_all(translated, (size_t)(to - translated));
}

/* Gathers text up to each line feed, or until the pending buffer is full, and writes it. */
static int write_text(const char *bytes, size_t count) {
    while (count > 0) {
        if (pending_count == PENDING_ROOM) {
            if (!flush_pending())
                return 0;
            continue;
        }
        size_t room = PENDING_ROOM - pending_count;
        size_t move = count < room ? count : room;
        const char *feed = memchr(bytes, '\n', move);
        if (feed != NULL)
            move = (size_t)(feed - bytes) + 1;
        memcpy(pending + pending_count, bytes, move);
        pending_count += move;
        bytes += move;
        count -= move;
        if (feed != NULL && !flush_pending())
            return 0;
    }
    return 1;
}

static int as_the_tool(int source) {
    static char piece[PIECE];
    ssize_t got;
    while ((got = read(source, input, sizeof input)) > 0) {
        for (size_t at = 0; at < (size_t)got; at += PIECE) {
            size_t size = (size_t)got - at < PIECE ? (size_t)got - at : PIECE;
            if (!flush_pending())
                return 1;
            memcpy(piece, input + at, size);
            if (!write_text(piece, size))
                return 1;
        }
    }
    return flush_pending() ? 0 : 1;
}

int main(int argc, char **argv) {
    int like_the_tool = argc > 2 && strcmp(argv[1], "-t") == 0;
    const char *name = argv[1 + like_the_tool];
    int source = argc > 1 + like_the_tool ? open(name, O_RDONLY) : -1;
    if (source < 0)
        return 2;
    return like_the_tool ? as_the_tool(source) : one_write_per_line(source);
}
