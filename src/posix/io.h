// The POSIX layer's system reads and writes, each retried as KERNEL32's callers expect: an
// interrupted call is made again, and a write goes on until all of it is taken or it fails.
#pragma once

#include <cstddef>
#include <sys/types.h>

// One read; -1 when it fails.
ssize_t read_once(int descriptor, void *buffer, std::size_t size);

// Writes bytes at the descriptor's position until all are taken or a write fails; gives how many
// were taken. With may_wait, a descriptor that another program made non-blocking is waited on.
std::size_t write_taken(int descriptor, const void *bytes, std::size_t size, bool may_wait);
