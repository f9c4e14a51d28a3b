/* A preloaded recorder of the calls a join waits in: when each thread opens, reads, lists and warms. */
/*
 *   cc -O2 -shared -fPIC -o timeline.so bench/timeline.c -ldl
 *   TIMELINE_OUT=events LD_PRELOAD=./timeline.so COMMAND...
 *
 * Wraps the C library's open, openat, fstatat, fstat, readdir, read, write, pwrite, copy_file_range,
 * fcntl, close, posix_fadvise, pthread_create and pthread_cond_wait (a thread waiting for another), notes when each
 * call began and ended (CLOCK_MONOTONIC, nanoseconds), in which thread, and the name it opened, and writes them to
 * TIMELINE_OUT when the process ends (exit or _exit). A note costs two reads of the clock and a copy of the name, a few
 * tens of nanoseconds, where strace or perf trace stop every call and so change the race between the copy and the
 * threads that warm the cache ahead of it. bench/timeline reads the notes. A program built with 64-bit file offsets
 * calls the 64-bit names (open64, fstat64, fcntl64 ...), which on 64-bit Linux are the same calls: each is caught under
 * both names.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { MAX_NOTES = 1 << 20, NAME_SIZE = 40 };

struct note {
    long long begin, end; /* ns since the recorder started */
    int thread;           /* 0: the thread that started the process; others in order of creation */
    char call[12];
    long long value; /* what the call gave back */
    int flags;
    char name[NAME_SIZE];
};

static struct note *notes;
static atomic_long used;
static atomic_int threads;
static _Thread_local int thread_number = -1;
static long long origin;
static atomic_int written;

static long long now(void) {
    struct timespec clock;
    clock_gettime(CLOCK_MONOTONIC, &clock);
    return clock.tv_sec * 1000000000LL + clock.tv_nsec - origin;
}

static int this_thread(void) {
    if (thread_number < 0)
        thread_number = atomic_fetch_add(&threads, 1);
    return thread_number;
}

__attribute__((constructor)) static void start(void) {
    origin = now();
    notes = calloc(MAX_NOTES, sizeof *notes);
    this_thread();
}

static void note(const char *call, long long begin, long long value, int flags, const char *name) {
    long long end = now();
    long slot = atomic_fetch_add(&used, 1);
    if (notes == NULL || slot >= MAX_NOTES)
        return;
    struct note *n = &notes[slot];
    n->begin = begin;
    n->end = end;
    n->thread = this_thread();
    strncpy(n->call, call, sizeof n->call - 1);
    n->value = value;
    n->flags = flags;
    if (name != NULL) {
        size_t length = strlen(name);
        const char *tail = length >= NAME_SIZE ? name + length - (NAME_SIZE - 1) : name; /* the name's end */
        strncpy(n->name, tail, NAME_SIZE - 1);
    }
}

/* A name relative to a directory descriptor other than the current directory's is noted as "@FD/NAME". */
static void note_at(const char *call, long long begin, long long value, int flags, int directory, const char *name) {
    char path[NAME_SIZE];
    if (directory >= 0) {
        snprintf(path, sizeof path, "@%d/%s", directory, name);
        name = path;
    }
    note(call, begin, value, flags, name);
}

static void write_notes(void) {
    const char *path = getenv("TIMELINE_OUT");
    if (path == NULL || atomic_exchange(&written, 1))
        return;
    static int (*real_open)(const char *, int, ...);
    real_open = dlsym(RTLD_NEXT, "open");
    int out = real_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0)
        return;
    FILE *f = fdopen(out, "w");
    long count = atomic_load(&used);
    if (count > MAX_NOTES)
        count = MAX_NOTES;
    for (long index = 0; index < count; ++index) {
        struct note *n = &notes[index];
        if (n->call[0] != '\0')
            fprintf(f, "%lld %lld %d %s %lld %d %s\n", n->begin, n->end, n->thread, n->call, n->value, n->flags,
                    n->name[0] != '\0' ? n->name : "-");
    }
    fclose(f);
}

__attribute__((destructor)) static void finish(void) {
    write_notes();
}

#define REAL(type, name, ...)                                                                                          \
    static type (*real)(__VA_ARGS__);                                                                                  \
    if (real == NULL)                                                                                                  \
        real = (type(*)(__VA_ARGS__))dlsym(RTLD_NEXT, name);

void _exit(int status) {
    REAL(void, "_exit", int);
    write_notes();
    real(status);
    for (;;) {
    }
}

int open(const char *name, int flags, ...) {
    REAL(int, "open", const char *, int, ...);
    va_list list;
    va_start(list, flags);
    int mode = va_arg(list, int);
    va_end(list);
    long long begin = now();
    int got = real(name, flags, mode);
    note("open", begin, got, flags, name);
    return got;
}

int openat(int directory, const char *name, int flags, ...) {
    REAL(int, "openat", int, const char *, int, ...);
    va_list list;
    va_start(list, flags);
    int mode = va_arg(list, int);
    va_end(list);
    long long begin = now();
    int got = real(directory, name, flags, mode);
    note_at("open", begin, got, flags, directory, name);
    return got;
}

int fstatat(int directory, const char *name, struct stat *status, int flags) {
    REAL(int, "fstatat", int, const char *, struct stat *, int);
    long long begin = now();
    int got = real(directory, name, status, flags);
    note_at("fstatat", begin, got, flags, directory, name);
    return got;
}

struct dirent *readdir(DIR *directory) {
    REAL(struct dirent *, "readdir", DIR *);
    long long begin = now();
    struct dirent *got = real(directory);
    if (got == NULL || now() - begin > 20000) /* only the calls that asked the system */
        note("readdir", begin, got != NULL, 0, NULL);
    return got;
}

ssize_t read(int descriptor, void *buffer, size_t size) {
    REAL(ssize_t, "read", int, void *, size_t);
    long long begin = now();
    ssize_t got = real(descriptor, buffer, size);
    note("read", begin, got, descriptor, NULL);
    return got;
}

ssize_t copy_file_range(int in, off_t *in_at, int out, off_t *out_at, size_t size, unsigned flags) {
    REAL(ssize_t, "copy_file_range", int, off_t *, int, off_t *, size_t, unsigned);
    long long begin = now();
    ssize_t got = real(in, in_at, out, out_at, size, flags);
    note("read", begin, got, in, NULL);
    return got;
}

ssize_t write(int descriptor, const void *buffer, size_t size) {
    REAL(ssize_t, "write", int, const void *, size_t);
    long long begin = now();
    ssize_t got = real(descriptor, buffer, size);
    note("write", begin, got, descriptor, NULL);
    return got;
}

ssize_t pwrite(int descriptor, const void *buffer, size_t size, off_t at) {
    REAL(ssize_t, "pwrite", int, const void *, size_t, off_t);
    long long begin = now();
    ssize_t got = real(descriptor, buffer, size, at);
    note("write", begin, got, descriptor, NULL);
    return got;
}

int close(int descriptor) {
    REAL(int, "close", int);
    long long begin = now();
    int got = real(descriptor);
    note("close", begin, got, descriptor, NULL);
    return got;
}

int fcntl(int descriptor, int command, ...) {
    REAL(int, "fcntl", int, int, ...);
    va_list list;
    va_start(list, command);
    void *argument = va_arg(list, void *);
    va_end(list);
    long long begin = now();
    int got = real(descriptor, command, argument);
    char what[16];
    snprintf(what, sizeof what, "%d", command); /* the bench reads F_DUPFD_CLOEXEC (1030) */
    note("fcntl", begin, got, descriptor, what);
    return got;
}

int fstat(int descriptor, struct stat *status) {
    REAL(int, "fstat", int, struct stat *);
    long long begin = now();
    int got = real(descriptor, status);
    note("fstat", begin, got, descriptor, NULL);
    return got;
}

int posix_fadvise(int descriptor, off_t at, off_t size, int advice) {
    REAL(int, "posix_fadvise", int, off_t, off_t, int);
    long long begin = now();
    int got = real(descriptor, at, size, advice);
    note("fadvise", begin, got, descriptor, NULL);
    return got;
}

int pthread_cond_wait(pthread_cond_t *condition, pthread_mutex_t *mutex) {
    REAL(int, "pthread_cond_wait", pthread_cond_t *, pthread_mutex_t *);
    long long begin = now();
    int got = real(condition, mutex);
    note("condwait", begin, got, 0, NULL);
    return got;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *), void *argument) {
    REAL(int, "pthread_create", pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    long long begin = now();
    int got = real(thread, attributes, start, argument);
    note("thread", begin, got, 0, NULL);
    return got;
}

/* The 64-bit names, which a program built with _FILE_OFFSET_BITS=64 calls: the same calls on 64-bit Linux. */
int open64(const char *name, int flags, ...) __attribute__((alias("open")));
int openat64(int directory, const char *name, int flags, ...) __attribute__((alias("openat")));
int fstatat64(int directory, const char *name, struct stat64 *status, int flags) __attribute__((alias("fstatat")));
int fstat64(int descriptor, struct stat64 *status) __attribute__((alias("fstat")));
int fcntl64(int descriptor, int command, ...) __attribute__((alias("fcntl")));
struct dirent64 *readdir64(DIR *directory) __attribute__((alias("readdir")));
ssize_t pwrite64(int descriptor, const void *buffer, size_t size, off_t at) __attribute__((alias("pwrite")));
int posix_fadvise64(int descriptor, off_t at, off_t size, int advice) __attribute__((alias("posix_fadvise")));
