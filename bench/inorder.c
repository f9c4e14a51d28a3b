/* The in-order floor for a cold tree: one thread joins the files in order, a pool warms the next ones. */
/*
 *   inorder OUTPUT FILE...
 *
 * Deletes OUTPUT, then copies the files in the order given into it: open, read, write, close,
 * and nothing else per file. Meanwhile WORKERS threads each take the next file from one atomic
 * counter, sleep while it is more than WINDOW past the last one the copy has finished, then open
 * it, ask the kernel to read it ahead (posix_fadvise WILLNEED) and close it. Nothing is locked:
 * the copy publishes its progress with one atomic store per file, and a worker that is too far
 * ahead sleeps (PAUSE_US) rather than wait on a lock the copy would have to take. So it is the
 * floor of an in-order join of a cold tree, without the share rules: the tool's time over this
 * one is what those rules and its own work cost. With UNSHARE=1 each worker gives up the shared
 * file table first (close_range CLOSE_RANGE_UNSHARE), so that its opens and closes do not take
 * the table's lock that the copy's take. Exits 0, or 2 at the first failure, so that the bench's
 * byte check sees it. Build with -DWORKERS=n, -DWINDOW=n or -DUNSHARE=1 to try other pools.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#ifndef WORKERS
#define WORKERS 8
#endif
#ifndef WINDOW
#define WINDOW 128
#endif
#ifndef PAUSE_US
#define PAUSE_US 200
#endif
#ifndef UNSHARE
#define UNSHARE 0
#endif

enum { BUFFER_SIZE = 128 * 1024 };

static char buffer[BUFFER_SIZE];
static char **names;
static size_t count;
static atomic_size_t claimed; /* the next file for a worker */
static atomic_size_t done;    /* files the copy has finished */

static void fail(const char *what, const char *name) {
    fprintf(stderr, "inorder: %s %s: %s\n", what, name, strerror(errno));
    exit(2);
}

static void *warm(void *unused) {
    (void)unused;
    if (UNSHARE)
        (void)syscall(SYS_close_range, 0U, ~0U, CLOSE_RANGE_UNSHARE);
    const struct timespec pause = {0, PAUSE_US * 1000L};
    for (;;) {
        size_t index = atomic_fetch_add_explicit(&claimed, 1, memory_order_relaxed);
        if (index >= count)
            return NULL;
        size_t finished;
        while (index > (finished = atomic_load_explicit(&done, memory_order_relaxed)) + WINDOW)
            nanosleep(&pause, NULL);
        if (index < finished)
            continue; /* the copy has read it already */
        int descriptor = open(names[index], O_RDONLY);
        if (descriptor >= 0) {
            (void)posix_fadvise(descriptor, 0, 0, POSIX_FADV_WILLNEED);
            close(descriptor);
        }
    }
}

static void copy(int output, const char *name) {
    int source = open(name, O_RDONLY);
    if (source < 0)
        fail("open", name);
    for (;;) {
        ssize_t got = read(source, buffer, BUFFER_SIZE);
        if (got < 0)
            fail("read", name);
        if (got == 0)
            break;
        for (ssize_t put_all = 0; put_all < got;) {
            ssize_t put = write(output, buffer + put_all, (size_t)(got - put_all));
            if (put <= 0)
                fail("write to the output for", name);
            put_all += put;
        }
    }
    close(source);
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fputs("usage: inorder OUTPUT FILE...\n", stderr);
        return 2;
    }
    names = argv + 2;
    count = (size_t)(argc - 2);
    if (unlink(argv[1]) != 0 && errno != ENOENT)
        fail("unlink", argv[1]);
    int output = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (output < 0)
        fail("open", argv[1]);
    atomic_store(&claimed, 1); /* the copy reads the first file at once */
    pthread_t workers[WORKERS];
    for (int worker = 0; worker < WORKERS; ++worker) {
        if (pthread_create(&workers[worker], NULL, warm, NULL) != 0)
            fail("pthread_create for", argv[1]);
    }
    for (size_t index = 0; index < count; ++index) {
        copy(output, names[index]);
        atomic_store_explicit(&done, index + 1, memory_order_relaxed);
    }
    if (close(output) != 0)
        fail("close", argv[1]);
    _exit(0); /* the workers have nothing left that matters */
}
