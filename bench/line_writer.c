/* The reference for text on standard output: each line of a file written as CR LF text with one write. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { READ_SIZE = 1 << 17, LINE_ROOM = 1 << 16 };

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

int main(int argc, char **argv) {
    static char input[READ_SIZE];
    static char line[LINE_ROOM + 2];
    size_t held = 0;
    int source = argc > 1 ? open(argv[1], O_RDONLY) : -1;
    if (source < 0)
        return 2;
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
