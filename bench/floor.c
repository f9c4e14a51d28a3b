/* The floor for joining files: only the system calls that the tool's share rules need per file. */
/*
 *   floor OUTPUT FILE...
 *   floor OUTPUT -d DIRECTORY
 *
 * Deletes OUTPUT once, then per file: opens OUTPUT (O_RDWR | O_CREAT), locks it exclusively
 * (F_OFD_SETLK), fstat for its end; opens the file, locks it shared, fstat for its size;
 * copies that many bytes to OUTPUT's end; closes both. Nothing else is called per file: the
 * least those rules allow, so the tool's time over this one is what its own work costs.
 *
 * -d lists DIRECTORY itself (readdir, then qsort by strcmp: byte order, as the tool sorts a
 * pattern's matches) and takes every entry but directories, hidden ones too, as '*' does.
 * The bench needs it where the names outgrow the shell's argument list (200,000 of them do).
 * Exits 0, or 2 at the first failure, so that the bench's byte check sees it.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/*
 * Files of at least this many bytes are copied in the kernel with copy_file_range, smaller
 * ones with one read and one pwrite, whichever is the cheaper at that size. Measured on tmpfs
 * (Linux 6.18, the copy alone, repeated 20,000 times per size): read + pwrite costs 1.80 us
 * against 1.9 for a few bytes (copy_file_range's splice set-up outweighs the copy), 2.95
 * against 3.0 at 2 KiB, the same within 1 % at 3 KiB to 4,096 B, then copy_file_range wins:
 * 2 % less at 8 KiB, 9 % at 64 KiB and above. The crossover lies between 3 KiB and 4,000 B;
 * this takes the middle. Build with -DCOPY_RANGE_FROM=0 (always the kernel copy) or a huge
 * value (never) to measure it again.
 */
#ifndef COPY_RANGE_FROM
#define COPY_RANGE_FROM 3584
#endif

enum { BUFFER_SIZE = 128 * 1024 };

static char buffer[BUFFER_SIZE];
static int copy_range_refused; /* once refused, never asked again: no wasted call per file */

static void fail(const char *what, const char *name) {
    fprintf(stderr, "floor: %s %s: %s\n", what, name, strerror(errno));
    exit(2);
}

static int lock(int descriptor, short type) {
    struct flock whole = {.l_type = type, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0};
    return fcntl(descriptor, F_OFD_SETLK, &whole);
}

/* read + pwrite through the one buffer; a short read is the end (the file shrank). */
static off_t copy_through_buffer(int source, int output, off_t at, off_t left, const char *name) {
    while (left > 0) {
        ssize_t got = read(source, buffer, left < BUFFER_SIZE ? (size_t)left : BUFFER_SIZE);
        if (got < 0)
            fail("read", name);
        if (got == 0)
            break;
        for (ssize_t put_all = 0; put_all < got;) {
            ssize_t put = pwrite(output, buffer + put_all, (size_t)(got - put_all), at);
            if (put <= 0)
                fail("pwrite to the output for", name);
            put_all += put;
            at += put;
        }
        left -= got;
    }
    return at;
}

static void copy(int source, int output, off_t at, off_t size, const char *name) {
    if (size < COPY_RANGE_FROM || copy_range_refused) {
        copy_through_buffer(source, output, at, size, name);
        return;
    }
    while (size > 0) {
        ssize_t put = copy_file_range(source, NULL, output, &at, (size_t)size, 0);
        if (put > 0) {
            size -= put;
            continue;
        }
        if (put == 0)
            return;
        if (errno != ENOSYS && errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP)
            fail("copy_file_range", name);
        /* Refused before copying anything of this call: the source offset is where it was. */
        copy_range_refused = 1;
        copy_through_buffer(source, output, at, size, name);
        return;
    }
}

static void append(const char *output_name, const char *name) {
    int output = open(output_name, O_RDWR | O_CREAT, 0666);
    if (output < 0)
        fail("open", output_name);
    if (lock(output, F_WRLCK) != 0)
        fail("lock", output_name);
    struct stat output_status;
    if (fstat(output, &output_status) != 0)
        fail("fstat", output_name);
    int source = open(name, O_RDONLY);
    if (source < 0)
        fail("open", name);
    if (lock(source, F_RDLCK) != 0)
        fail("lock", name);
    struct stat source_status;
    if (fstat(source, &source_status) != 0)
        fail("fstat", name);
    copy(source, output, output_status.st_size, source_status.st_size, name);
    close(source);
    close(output);
}

static int by_bytes(const void *left, const void *right) {
    return strcmp(*(char *const *)left, *(char *const *)right);
}

/* The entries of directory but directories, as "directory/name", in byte order. */
static char **list(const char *directory, size_t *count) {
    DIR *listing = opendir(directory);
    if (listing == NULL)
        fail("opendir", directory);
    size_t room = 1024, held = 0, prefix = strlen(directory);
    char **names = malloc(room * sizeof *names);
    if (names == NULL)
        fail("malloc for", directory);
    errno = 0;
    for (struct dirent *entry; (entry = readdir(listing)) != NULL; errno = 0) {
        if (entry->d_type == DT_DIR)
            continue; /* "." and ".." among them */
        if (held == room) {
            room *= 2;
            names = realloc(names, room * sizeof *names);
            if (names == NULL)
                fail("realloc for", directory);
        }
        size_t length = strlen(entry->d_name);
        char *path = malloc(prefix + 1 + length + 1);
        if (path == NULL)
            fail("malloc for", directory);
        memcpy(path, directory, prefix);
        path[prefix] = '/';
        memcpy(path + prefix + 1, entry->d_name, length + 1);
        names[held++] = path;
    }
    if (errno != 0)
        fail("readdir", directory);
    closedir(listing);
    qsort(names, held, sizeof *names, by_bytes);
    *count = held;
    return names;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fputs("usage: floor OUTPUT FILE... | floor OUTPUT -d DIRECTORY\n", stderr);
        return 2;
    }
    const char *output = argv[1];
    char **names = argv + 2;
    size_t count = (size_t)(argc - 2);
    if (unlink(output) != 0 && errno != ENOENT)
        fail("unlink", output);
    if (argc == 4 && strcmp(argv[2], "-d") == 0)
        names = list(argv[3], &count);
    for (size_t index = 0; index < count; ++index)
        append(output, names[index]);
    return 0;
}
