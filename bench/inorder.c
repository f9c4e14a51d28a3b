/* The in-order floor for a cold tree: one thread joins the files in order, a pool warms the next ones. */
/*
 *   inorder OUTPUT FILE...
 *
 * Deletes OUTPUT, then copies the files in the order given into it: open, read, write, close,
 * and nothing else per file. Meanwhile WORKERS threads each claim the next file, wait while it
 * is more than WINDOW past the last one the copy has finished, then open it, ask the kernel to
 * read it ahead (posix_fadvise WILLNEED) and close it. It takes no lock, so it is the floor of
 * an in-order join of a cold tree: the tool's time over this one is what the share rules and its
 * own work cost. Exits 0, or 2 at the first failure, so that the bench's byte check sees it.
 * Build with -DWORKERS=n or -DWINDOW=n to try other pools.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef WORKERS
#define WORKERS 16
#endif
#ifndef WINDOW
#define WINDOW 128
#endif

enum { BUFFER_SIZE = 128 * 1024 };

static char buffer[BUFFER_SIZE];
static char **names;
static size_t count;

/* A worker waits on the slot of its file's index: each file the copy finishes lets one more go,
 * and only its worker is woken, not the whole pool. */
enum { SLOTS = 4 * WORKERS };
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t allowed[SLOTS];
static size_t claimed; /* the next file for a worker */
static size_t done;    /* files the copy has finished */

static void fail(const char *what, const char *name) {
    fprintf(stderr, "inorder: %s %s: %s\n", what, name, strerror(errno));
    exit(2);
}

static void *warm(void *unused) {
    (void)unused;
    for (;;) {
        pthread_mutex_lock(&lock);
        size_t index = claimed++;
        while (index < count && index > done + WINDOW)
            pthread_cond_wait(&allowed[index % SLOTS], &lock);
        pthread_mutex_unlock(&lock);
        if (index >= count)
            return NULL;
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
    for (int slot = 0; slot < SLOTS; ++slot)
        pthread_cond_init(&allowed[slot], NULL);
    pthread_t workers[WORKERS];
    for (int worker = 0; worker < WORKERS; ++worker) {
        if (pthread_create(&workers[worker], NULL, warm, NULL) != 0)
            fail("pthread_create for", argv[1]);
    }
    for (size_t index = 0; index < count; ++index) {
        copy(output, names[index]);
        pthread_mutex_lock(&lock);
        done = index + 1;
        pthread_cond_broadcast(&allowed[(done + WINDOW) % SLOTS]);
        pthread_mutex_unlock(&lock);
    }
    if (close(output) != 0)
        fail("close", argv[1]);
    _exit(0); /* the workers have nothing left that matters */
}
