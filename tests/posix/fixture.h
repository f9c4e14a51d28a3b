// The POSIX layer's tests' common ground: a fresh folder per test, files made in it, and what each test
// reads back.
#pragma once

#include "faults.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Set where the tests run under qemu-user (the cross builds): a few kernel features do not reach the
// program there, and the tests that need them say which.
inline bool under_qemu() {
    return std::getenv("APPEND_UNDER_QEMU") != nullptr;
}

inline constexpr const char *NO_NOWAIT_UNDER_QEMU =
    "qemu-user 7.2 refuses preadv2 with RWF_NOWAIT, so no read can tell a cold tree and nothing is warmed";

inline constexpr const char *NO_SECCOMP_UNDER_QEMU =
    "qemu-user refuses seccomp filters, which would filter its own system calls";

// A system call that refuse_system_calls makes fail: every call of number, or, when command is not
// -1, only those whose second argument is command (fcntl's F_GETFL, say).
struct refused_call {
    long number;
    long command = -1;
};

// Makes the calls fail with error from here on, as a kernel or a file system that refuses them
// does; true when the filter is in place. A filter stays for the life of the process: only a forked
// child sets one.
inline bool refuse_system_calls(std::initializer_list<refused_call> calls, int error) {
    const auto answer = SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA);
    // The low 32 bits of the second argument, where a command is.
    constexpr std::size_t COMMAND =
        offsetof(seccomp_data, args) + sizeof(std::uint64_t) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
    sock_filter filter[64];
    std::size_t size = 0;
    for (const refused_call &call : calls) {
        if (size + 6 > sizeof filter / sizeof filter[0])
            return false;
        const bool any = call.command < 0;
        const unsigned char past = any ? 1 : 3; // the instructions to skip for another call
        filter[size++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
        filter[size++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.number), 0, past);
        if (!any) {
            filter[size++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, COMMAND);
            filter[size++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.command), 0, 1);
        }
        filter[size++] = BPF_STMT(BPF_RET | BPF_K, answer);
    }
    filter[size++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sock_fprog program{static_cast<unsigned short>(size), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The lowest descriptor that is free: the one the next open gets; -1 when none is.
inline int lowest_free_descriptor() {
    int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0)
        close(probe);
    return probe;
}

// Opens an output as the output stream does, moved to its end, where every write then lands.
inline HANDLE open_output_at(const std::string &name) {
    HANDLE output = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    if (output != INVALID_HANDLE_VALUE)
        SetFilePointerEx(output, zero, nullptr, FILE_END);
    return output;
}

// A fresh directory that the test works in, removed afterwards.
class posix_test : public testing::Test {
  protected:
    std::string root;

    void SetUp() override {
        const char *temporary = std::getenv("TMPDIR");
        char name[4096];
        ASSERT_LT(std::snprintf(name, sizeof name, "%s/append-posix-XXXXXX",
                                temporary != nullptr && temporary[0] != '\0' ? temporary : "/tmp"),
                  static_cast<int>(sizeof name));
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + root + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string path(const std::string &name) const {
        return root + "/" + name;
    }
    void make_file(const std::string &name, const std::string &contents = "") const {
        int descriptor = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(write(descriptor, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
        close(descriptor);
    }
    // The names and directory flags a search returns, in order.
    std::vector<std::string> search(const std::string &pattern) const {
        std::vector<std::string> found;
        WIN32_FIND_DATAA data;
        HANDLE handle = FindFirstFileA(pattern.c_str(), &data);
        if (handle == INVALID_HANDLE_VALUE)
            return found;
        do
            found.push_back(std::string(data.cFileName) +
                            ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "/" : ""));
        while (FindNextFileA(handle, &data) != FALSE);
        EXPECT_NE(FindClose(handle), FALSE);
        return found;
    }
    HANDLE open_output(const std::string &name) const {
        return open_output_at(path(name));
    }
    HANDLE open_source(const std::string &name) const {
        return CreateFileA(path(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    // The folders of an overlay of the test's folder (lower, upper, work, merged), and its mount options.
    std::string make_overlay_folders() const {
        for (const char *folder : {"lower", "upper", "work", "merged"})
            EXPECT_EQ(mkdir(path(folder).c_str(), 0755), 0) << folder;
        return "lowerdir=" + path("lower") + ",upperdir=" + path("upper") + ",workdir=" + path("work");
    }
    // Runs work in a child with a mount namespace of its own, once a file system of type is mounted on
    // the test's folder named at (with options), and gives back the outcome that work filled in, a
    // plain record; false when the mount was refused here (the test skips). The mount goes with the
    // child, whatever happens.
    template <typename Outcome, typename Work>
    bool in_own_mount(const char *type, const std::string &at, const std::string &options, Outcome &outcome,
                      Work work) const {
        int report[2];
        if (pipe(report) != 0) {
            ADD_FAILURE() << "no pipe for the child's outcome";
            return true;
        }
        pid_t child = fork();
        if (child == 0) {
            close(report[0]);
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(type, path(at).c_str(), type, 0, options.c_str()) != 0)
                _exit(2);
            Outcome made{};
            work(made);
            _exit(write(report[1], &made, sizeof made) == static_cast<ssize_t>(sizeof made) ? 0 : 3);
        }
        close(report[1]);
        ssize_t got = read(report[0], &outcome, sizeof outcome);
        close(report[0]);
        int status = -1;
        waitpid(child, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
            return false;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
        EXPECT_EQ(got, static_cast<ssize_t>(sizeof outcome)) << "the child's outcome";
        return true;
    }
};

using names = std::vector<std::string>;

// Bytes that differ from one position to the next, so a lost or repeated piece shows.
inline std::string numbered_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t index = 0; index < size; ++index)
        bytes[index] = static_cast<char>((index * 7 + index / 251) & 0xff);
    return bytes;
}

inline std::string contents_of(const std::string &name) {
    std::string contents;
    int descriptor = open(name.c_str(), O_RDONLY);
    char chunk[65536];
    ssize_t count;
    while (descriptor >= 0 && (count = read(descriptor, chunk, sizeof chunk)) > 0)
        contents.append(chunk, static_cast<std::size_t>(count));
    if (descriptor >= 0)
        close(descriptor);
    return contents;
}

inline constexpr std::size_t BIG_SOURCE = 300001; // well above the size from which the layer copies in the kernel
// Spliced through a pipe where the output's file system has no copy of its own, as /tmp's here.
inline constexpr std::size_t SPLICED_SOURCE = (std::size_t{3} << 20) + 7;

// Reads a handle to its end, 4096 bytes at a time, as the copy does, and gives what it read.
inline std::string read_to_end(HANDLE source) {
    std::string got;
    char piece[4096];
    DWORD count = 0;
    while (ReadFile(source, piece, sizeof piece, &count, nullptr) != FALSE && count != 0)
        got.append(piece, count);
    return got;
}

// Reads a handle to its end and writes what it gives to another, 4096 bytes at a time, as the copy does.
inline void copy_by_reads(HANDLE source, HANDLE output) {
    char piece[4096];
    DWORD count = 0;
    while (ReadFile(source, piece, sizeof piece, &count, nullptr) != FALSE && count != 0) {
        DWORD written = 0;
        WriteFile(output, piece, count, &written, nullptr);
    }
}

// Drops a file's bytes from the page cache, as a tree that has not been read since the machine started.
inline void evict(const std::string &name) {
    int descriptor = open(name.c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(fdatasync(descriptor), 0);
    ASSERT_EQ(posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED), 0);
    close(descriptor);
}

// True when the page at offset (a multiple of 4096; the first page by default) of a file is in the
// page cache.
inline bool cached(const std::string &name, off_t offset = 0) {
    int descriptor = open(name.c_str(), O_RDONLY);
    if (descriptor < 0)
        return false;
    void *map = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, descriptor, offset);
    close(descriptor);
    if (map == MAP_FAILED)
        return false;
    unsigned char page = 0;
    bool in_cache = mincore(map, 4096, &page) == 0 && (page & 1) != 0;
    munmap(map, 4096);
    return in_cache;
}
