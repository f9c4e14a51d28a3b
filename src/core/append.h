// The driver and the copy: the sizes they share and their entry points.
#pragma once

#include "platform.h"

#include <cstddef>

// Room for a name of up to 999 characters and its NUL.
constexpr std::size_t PATH_BUFFER_SIZE = 1000;

// The file handles that append_file holds open at once: the output and the source.
constexpr DWORD HANDLES_HELD_AT_ONCE = 2;

// Copies the file at source_path to the end of the file named output_name,
// or to standard output as CR LF text when output_name is empty.
void append_file(const char *source_path, const char *output_name);

// The driver's body: selects the output, appends every match of every pattern
// and ends the process with status 1. The entry hands it the arguments.
[[noreturn]] void append_main(int argument_count, char **arguments);
