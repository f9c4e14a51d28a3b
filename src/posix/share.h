// The POSIX layer's share modes: which opens and deletes of a file may go on beside the handles that
// hold it, decided in one place.
#pragma once

#include "platform.h"

#include <sys/stat.h>

// The access that a delete asks for, as Windows names it DELETE. This layer shares no deleting.
constexpr DWORD DELETE_ACCESS = 0x00010000u;

// What the share rules know of one handle of this process on a regular file, from its open to its
// close: the layer's own table, which binds this process where the file system takes no locks.
// Only the copy's thread opens and closes handles, so the table needs no lock.
struct held_file {
    dev_t device;
    ino_t inode;
    DWORD access;
    DWORD share;
    held_file *next;
};

// Notes what file each inherited standard handle is; called once at start-up (process.cpp).
void note_standard_files();

// Whether a request on a file may go on beside the handles that hold it, as Windows decides it from
// the access and share mode of each: an open (access GENERIC_READ, GENERIC_WRITE or both, share its
// share mode), given its new descriptor, which then holds the lock that stands for that share mode;
// or a delete (access DELETE_ACCESS, share 0), given a descriptor opened only to look, which takes
// nothing. Only regular files are weighed: a device, FIFO, socket or terminal conflicts with nothing.
// status: the file, as found before the lock was taken.
bool share_allows(int descriptor, DWORD access, DWORD share, struct stat *status);

// Enters an open that share_allows let go on in the table, until let_go; only for a regular file.
void note_held(held_file *held, const struct stat &status, DWORD access, DWORD share);
// Takes the open of descriptor out of the table and lets go of its lock when it is exclusive; called
// before the descriptor is closed, so that no other reference to the open file keeps that share mode.
void let_go(held_file *held, int descriptor);
