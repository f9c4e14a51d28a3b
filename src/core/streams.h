// The three buffered streams a copy moves bytes through: source, output file and standard output.
#pragma once

#include "platform.h"

#include <cstddef>

constexpr DWORD FILE_BUFFER_SIZE = 4096;
constexpr DWORD STDOUT_BUFFER_SIZE = 256;

// One stream over a platform handle. Writing, [buffer, position) is pending and
// [position, end) is the room left; end == position means the next byte needs the
// slow path (nothing put since open, buffer full, or error state).
struct stream {
    HANDLE handle;
    unsigned char *buffer;
    unsigned char *position;
    unsigned char *end;
    DWORD capacity;
    bool positioned;      // output: the first byte has found the end of the file
    bool failed;          // error state: every later byte is dropped
    unsigned char single; // the whole buffer when none could be obtained
};

// Opens output_name for appending (created when missing, never truncated, not shared); refuses once a
// write to the output file has failed in this run.
bool open_output_stream(stream *output, const char *output_name);
// Opens source_path for reading, sharing it with readers only.
bool open_source_stream(stream *source, const char *source_path);
// Writes what is pending, closes the handle and releases the buffer.
void close_stream(stream *s);

// Refills the source's buffer, after writing out what standard output holds.
// Gives the number of bytes now in source->buffer; 0 at the end or on a failed read.
DWORD read_bytes(stream *source);

// Puts bytes into the output stream: fully buffered, each write at the end of the file.
void write_bytes(stream *output, const unsigned char *bytes, std::size_t count);

// Puts bytes into the standard output stream: line buffered, LF written as CR LF.
void write_text(const unsigned char *bytes, std::size_t count);

// Gives the standard output stream its handle, an empty buffer and no error; no write to the output
// file has failed yet.
void set_up_standard_output(HANDLE handle);
// Writes out what the standard output stream holds.
void flush_standard_output();
// Whether the standard output stream is in its error state, where every byte written to it is dropped.
bool standard_output_failed();
