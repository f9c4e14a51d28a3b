// The POSIX layer's share modes: which opens and deletes of a file may go on beside the handles that
// hold it, decided in one place.
#pragma once

#include "platform.h"

#include <sys/stat.h>

// The access that a delete asks for, as Windows names it DELETE. This layer shares no deleting.
constexpr DWORD DELETE_ACCESS = 0x00010000u;

// Notes what file each inherited standard handle is; called once at start-up (process.cpp).
void note_standard_files();

// Whether a request on a file may go on beside the handles that hold it, as Windows decides it from
// the access and share mode of each: an open (access GENERIC_READ, GENERIC_WRITE or both, share its
// share mode), given its new descriptor, which then holds the lock that stands for that share mode;
// or a delete (access DELETE_ACCESS, share 0), given a descriptor opened only to look, which takes
// nothing. status: the file, as found once the lock is held.
bool share_allows(int descriptor, DWORD access, DWORD share, struct stat *status);
