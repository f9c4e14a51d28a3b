// The POSIX layer's opens: a CreateFileA request made into a vetted descriptor, and the file system
// that each device met holds.
#pragma once

#include "platform.h"

#include <sys/stat.h>
#include <sys/types.h>

// Opens name as CreateFileA asks and vets the descriptor against the share rules and what it may be;
// gives it, with the file's status, or -1.
int open_vetted(LPCSTR name, DWORD access, DWORD share, DWORD disposition, struct stat *status);

// Notes a regular file that DeleteFileA found free to go but could not remove: the first open of that
// same file (by device and inode) for writing with OPEN_ALWAYS empties it, once the share rules let
// the open go on, as if it had been deleted and made again. One that cannot be emptied either (an
// append-only file) keeps its bytes.
void empty_at_first_open(const struct stat &file);

// The type of the file system (statfs's f_type) that holds device, where descriptor is open; 0 when
// it cannot be told. A device's file system does not change within a run, so the system is asked
// once a device, not once a file.
unsigned long file_system_of(int descriptor, dev_t device);
