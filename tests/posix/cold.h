// The POSIX layer's tests of cold files: whether the files of a folder can leave the page cache at all.
#pragma once

#include "fixture.h"

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <linux/magic.h>
#include <string>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

// Empty when the files of folder can leave the page cache, so that a test can make a cold tree
// there; else why they cannot. A tmpfs (a TMPDIR there, as on Fedora, Arch and many containers)
// holds its files in memory, and so does any file system that keeps a page that it was told to drop.
inline std::string why_never_cold(const std::string &folder) {
    struct statfs system {};
    if (statfs(folder.c_str(), &system) != 0)
        return "statfs of " + folder + " failed";
    if (system.f_type == TMPFS_MAGIC || system.f_type == RAMFS_MAGIC)
        return folder + " is on a tmpfs, whose files never leave the page cache: no tree is cold there";
    const std::string probe = folder + "/cold-probe";
    int descriptor = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string page(4096, 'p');
    bool written = descriptor >= 0 && write(descriptor, page.data(), page.size()) == 4096 &&
                   fdatasync(descriptor) == 0 && posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED) == 0;
    if (descriptor >= 0)
        close(descriptor);
    bool stays = written && cached(probe);
    unlink(probe.c_str());
    if (!written)
        return "no page could be written to " + folder + " and dropped";
    if (stays) {
        char type[32];
        std::snprintf(type, sizeof type, "%#lx", static_cast<unsigned long>(system.f_type));
        return "the file system of " + folder + " (type " + type + ") keeps a page that it was told to drop";
    }
    return "";
}

#ifdef SYS_cachestat
inline constexpr long CACHESTAT = SYS_cachestat;
#else
inline constexpr long CACHESTAT = 451; // cachestat, Linux 6.5, on the architectures this tool is built for
#endif

// The pages of a file that the page cache holds, those still being read in among them (which
// mincore does not count), so that a read the kernel was asked for shows at once; -1 where the
// kernel cannot say (before Linux 6.5).
inline long pages_in_cache(const std::string &name) {
    struct {
        std::uint64_t offset, length; // a length of 0: to the end of the file
    } range{0, 0};
    struct {
        std::uint64_t cached, dirty, writeback, evicted, recently_evicted;
    } counts{};
    int descriptor = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    long got = syscall(CACHESTAT, descriptor, &range, &counts, 0);
    close(descriptor);
    return got == 0 ? static_cast<long>(counts.cached) : -1;
}
