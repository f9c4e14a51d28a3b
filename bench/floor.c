/* The floor for joining files: only the system calls that the tool's share rules need per file. */
/*
 *   floor [-p] OUTPUT FILE...
 *   floor [-p] OUTPUT -d DIRECTORY
 *
 * Deletes OUTPUT once, then per file: opens OUTPUT (O_RDWR | O_CREAT), locks it exclusively
 * (F_OFD_SETLK, on the byte at 2^62 that the tool's share rules lock), fstat for its end; opens
 * the file, locks it shared, fstat for its size; copies that many bytes to OUTPUT's end; closes
 * the file, lets OUTPUT's lock go (so that another run's open meets it no longer, as the tool
 * does before a close) and closes OUTPUT. Nothing else is called per file: the
 * least those rules allow, so the tool's time over this one is what its own work costs.
 *
 * -d lists DIRECTORY itself (readdir, then qsort by strcmp: byte order, as the tool sorts a
 * pattern's matches) and takes every entry but directories, hidden ones too, as '*' does.
 * The bench needs it where the names outgrow the shell's argument list (200,000 of them do).
 *
 * -p adds the tool's prefetch, so that a cold tree costs this floor what it costs the tool: it
 * looks whether the next file's first byte is in the page cache (a one-byte RWF_NOWAIT read) at
 * the files the tool looks at (0, 1, 2, 4 ... 64, then every 64th), and at the first that is not,
 * starts PREFETCH_WORKERS threads. Each takes the next file from one atomic counter, sleeps while
 * it is more than PREFETCH_WINDOW files past the copy, and makes the tool's calls per file:
 * fstatat (a regular file?), open, fstat, posix_fadvise WILLNEED of its first 128 KiB, close.
 * Nothing is locked and nothing waits for the workers at the end. A warm tree starts none.
 * Exits 0, or 2 at the first failure, so that the bench's byte check sees it.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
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

/* The tool's prefetch: its pool, window and bytes per file. */
#ifndef PREFETCH_WORKERS
#define PREFETCH_WORKERS 8
#endif
enum { PREFETCH_WINDOW = 128, PREFETCH_BYTES = 128 * 1024, LOOK_EVERY = 64, PAUSE_US = 200 };

static char buffer[BUFFER_SIZE];
static int copy_range_refused; /* once refused, never asked again: no wasted call per file */

static void fail(const char *what, const char *name) {
    fprintf(stderr, "floor: %s %s: %s\n", what, name, strerror(errno));
    exit(2);
}

static int lock(int descriptor, short type) {
    struct flock byte = {.l_type = type, .l_whence = SEEK_SET, .l_start = (off_t)1 << 62, .l_len = 1};
    return fcntl(descriptor, F_OFD_SETLK, &byte);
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
    if (lock(output, F_UNLCK) != 0)
        fail("unlock", output_name);
    close(output);
}

static char **prefetch_names;
static size_t prefetch_count;
static atomic_size_t claimed; /* the next file for a worker */
static atomic_size_t copied;  /* files the copy has started */

/* A regular file, checked before and after the open, as the tool's workers check it. */
static int open_regular(const char *name, struct stat *status) {
    if (fstatat(AT_FDCWD, name, status, 0) != 0 || !S_ISREG(status->st_mode))
        return -1;
    int descriptor = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor >= 0 && (fstat(descriptor, status) != 0 || !S_ISREG(status->st_mode))) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

static void *warm(void *unused) {
    (void)unused;
    const struct timespec pause = {0, PAUSE_US * 1000L};
    for (;;) {
        size_t index = atomic_fetch_add_explicit(&claimed, 1, memory_order_relaxed);
        if (index >= prefetch_count)
            return NULL;
        size_t at;
        while (index > (at = atomic_load_explicit(&copied, memory_order_relaxed)) + PREFETCH_WINDOW)
            nanosleep(&pause, NULL);
        if (index <= at)
            continue; /* the copy reads it itself */
        struct stat status;
        int descriptor = open_regular(prefetch_names[index], &status);
        if (descriptor < 0)
            continue;
        if (status.st_size > 0)
            (void)posix_fadvise(descriptor, 0, status.st_size < PREFETCH_BYTES ? status.st_size : PREFETCH_BYTES,
                                POSIX_FADV_WILLNEED);
        close(descriptor);
    }
}

/* Whether the first byte of a file would be read without waiting for the disk; 1 when unknown. */
static int in_cache(const char *name) {
    struct stat status;
    int descriptor = open_regular(name, &status);
    if (descriptor < 0)
        return 1;
    char byte;
    struct iovec into = {&byte, 1};
    int warm = preadv2(descriptor, &into, 1, 0, RWF_NOWAIT) >= 0 || errno != EAGAIN;
    close(descriptor);
    return warm;
}

/* Called as the copy comes to file index: looks where the tool looks, and starts the pool when cold. */
static void prefetch_follow(size_t index) {
    static size_t next_look;
    static int started;
    atomic_store_explicit(&copied, index, memory_order_relaxed);
    if (started || index < next_look)
        return;
    next_look = index == 0 ? 1 : index < LOOK_EVERY ? index * 2 : index + LOOK_EVERY;
    if (prefetch_count - index <= 1 || in_cache(prefetch_names[index]))
        return;
    started = 1;
    atomic_store(&claimed, index + 1);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    for (int worker = 0; worker < PREFETCH_WORKERS; ++worker) {
        pthread_t thread;
        if (pthread_create(&thread, &attributes, warm, NULL) != 0)
            break;
    }
    pthread_attr_destroy(&attributes);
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
    int prefetching = argc > 1 && strcmp(argv[1], "-p") == 0;
    argc -= prefetching;
    argv += prefetching;
    if (argc < 2) {
        fputs("usage: floor [-p] OUTPUT FILE... | floor [-p] OUTPUT -d DIRECTORY\n", stderr);
        return 2;
    }
    const char *output = argv[1];
    char **names = argv + 2;
    size_t count = (size_t)(argc - 2);
    if (unlink(output) != 0 && errno != ENOENT)
        fail("unlink", output);
    if (argc == 4 && strcmp(argv[2], "-d") == 0)
        names = list(argv[3], &count);
    prefetch_names = names;
    prefetch_count = count;
    for (size_t index = 0; index < count; ++index) {
        if (prefetching)
            prefetch_follow(index);
        append(output, names[index]);
    }
    _exit(0); /* as the tool ends: the workers are not waited for */
}
