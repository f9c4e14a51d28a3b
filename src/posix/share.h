// The POSIX layer's share modes: open-file-description locks, and the rule for the standard handles.
#pragma once

#include "platform.h"

#include <sys/stat.h>

// Takes the lock that stands for a share mode on an open descriptor; false when another open's
// lock conflicts.
bool lock_for_share(int descriptor, DWORD share);

// True when another open holds a lock on the named file: Windows refuses to delete a file in use.
bool in_use(const char *name);

// Notes what file each inherited standard handle is; called once at start-up (process.cpp).
void note_standard_files();

// False when an open with this share mode must fail because a standard handle holds the file.
bool allowed_by_standard_handles(const struct stat &file, DWORD share);
