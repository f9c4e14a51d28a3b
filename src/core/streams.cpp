// The source, output and standard output streams, over the platform's file operations.
#include "core/streams.h"

#include <cstring>

namespace {

stream standard_output;
unsigned char standard_output_buffer[STDOUT_BUFFER_SIZE];
// Once a write to the output file has failed, nothing more is appended to it in this run, so that
// what it holds stays an exact prefix of the join: a file system that refused one write (a full disk
// that frees its reservations, a mount that takes no appends) may well take the next.
bool output_failed;

void give_buffer(stream *s, HANDLE handle) {
    *s = stream{};
    s->handle = handle;
    s->buffer = static_cast<unsigned char *>(HeapAlloc(GetProcessHeap(), 0, FILE_BUFFER_SIZE));
    s->capacity = FILE_BUFFER_SIZE;
    if (s->buffer == nullptr) {
        s->buffer = &s->single;
        s->capacity = 1;
    }
    s->position = s->buffer;
    s->end = s->buffer;
}

// Enters the error state: the pending bytes are lost and every later one is dropped.
void fail(stream *s) {
    if (s != &standard_output)
        output_failed = true;
    s->failed = true;
    s->position = s->buffer;
    s->end = s->buffer;
}

// A handle that cannot be positioned (a pipe, a terminal, a device) takes each write where its reader
// takes it, so a failed positioning fails nothing: the write that follows tells.
void seek_to_end(HANDLE file) {
    LARGE_INTEGER distance;
    distance.QuadPart = 0;
    SetFilePointerEx(file, distance, nullptr, FILE_END);
}

bool write_whole(HANDLE handle, const unsigned char *bytes, DWORD count) {
    DWORD written = 0;
    return WriteFile(handle, bytes, count, &written, nullptr) != FALSE && written == count;
}

// Writes the pending bytes at the end of the output file.
bool flush_output(stream *output) {
    seek_to_end(output->handle);
    auto count = static_cast<DWORD>(output->position - output->buffer);
    if (!write_whole(output->handle, output->buffer, count)) {
        fail(output);
        return false;
    }
    output->position = output->buffer;
    return true;
}

} // namespace

bool open_output_stream(stream *output, const char *output_name) {
    if (output_failed)
        return false;
    HANDLE file = CreateFileA(output_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    seek_to_end(file);
    give_buffer(output, file);
    return true;
}

bool open_source_stream(stream *source, const char *source_path) {
    HANDLE file = CreateFileA(source_path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    give_buffer(source, file);
    return true;
}

void close_stream(stream *s) {
    if (!s->failed && s->position != s->buffer)
        flush_output(s);
    // A close that says the bytes written did not all reach the file (a platform that writes behind
    // reports it there) is a failed write.
    if (CloseHandle(s->handle) == FALSE && s->positioned && !s->failed)
        fail(s);
    if (s->buffer != &s->single)
        HeapFree(GetProcessHeap(), 0, s->buffer);
    *s = stream{};
}

DWORD read_bytes(stream *source) {
    flush_standard_output();
    DWORD count = 0;
    if (ReadFile(source->handle, source->buffer, source->capacity, &count, nullptr) == FALSE)
        return 0;
    return count;
}

void write_bytes(stream *output, const unsigned char *bytes, std::size_t count) {
    while (count > 0) {
        if (output->position == output->end) {
            if (output->failed)
                return;
            if (!output->positioned) {
                seek_to_end(output->handle); // the first byte since the open
                output->positioned = true;
                output->end = output->buffer + output->capacity;
            } else if (!flush_output(output)) {
                return;
            }
        }
        std::size_t room = static_cast<std::size_t>(output->end - output->position);
        std::size_t move = count < room ? count : room;
        std::memcpy(output->position, bytes, move);
        output->position += move;
        bytes += move;
        count -= move;
    }
}

void write_text(const unsigned char *bytes, std::size_t count) {
    stream *out = &standard_output;
    while (count > 0) {
        if (out->position == out->end) {
            if (out->failed)
                return;
            flush_standard_output(); // 256 bytes without a line feed go first
            continue;
        }
        std::size_t room = static_cast<std::size_t>(out->end - out->position);
        std::size_t move = count < room ? count : room;
        const void *line_feed = std::memchr(bytes, '\n', move);
        if (line_feed != nullptr)
            move = static_cast<std::size_t>(static_cast<const unsigned char *>(line_feed) - bytes) + 1;
        std::memcpy(out->position, bytes, move);
        out->position += move;
        bytes += move;
        count -= move;
        if (line_feed != nullptr)
            flush_standard_output();
    }
}

void set_up_standard_output(HANDLE handle) {
    output_failed = false;
    standard_output = stream{};
    standard_output.handle = handle;
    standard_output.buffer = standard_output_buffer;
    standard_output.capacity = STDOUT_BUFFER_SIZE;
    standard_output.position = standard_output_buffer;
    standard_output.end = standard_output_buffer + STDOUT_BUFFER_SIZE;
}

void flush_standard_output() {
    stream *out = &standard_output;
    if (out->failed || out->position == out->buffer)
        return;
    // Every byte may be a line feed that doubles; runs between line feeds move in bulk.
    unsigned char translated[2 * STDOUT_BUFFER_SIZE];
    unsigned char *to = translated;
    for (const unsigned char *from = out->buffer; from != out->position;) {
        auto left = static_cast<std::size_t>(out->position - from);
        const auto *line_feed = static_cast<const unsigned char *>(std::memchr(from, '\n', left));
        std::size_t run = line_feed != nullptr ? static_cast<std::size_t>(line_feed - from) : left;
        std::memcpy(to, from, run);
        to += run;
        from += run;
        if (line_feed != nullptr) {
            *to++ = '\r';
            *to++ = '\n';
            ++from;
        }
    }
    if (!write_whole(out->handle, translated, static_cast<DWORD>(to - translated))) {
        fail(out);
        return;
    }
    out->position = out->buffer;
}

bool standard_output_failed() {
    return standard_output.failed;
}
