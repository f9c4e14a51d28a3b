// The POSIX layer's names: GetFullPathNameA's last component, and what DeleteFileA removes and refuses.
#include "fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <ostream>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Checks how a path is split and when a file may be removed. The full-path test passes names it
// never creates and looks at the returned length, the buffer and the file part. The delete tests
// make an entry, call DeleteFileA and mostly look at the folder afterwards, since the return value
// alone does not show what became of the entry. An open handle makes a file count as in use, and a
// child process gives up root's rights so that the test process keeps its own.
TEST_F(posix_test, full_path_keeps_the_name_and_points_at_its_last_component) {
    char buffer[16];
    char *file_part = nullptr;
    EXPECT_EQ(GetFullPathNameA("dir/*.txt", sizeof buffer, buffer, &file_part), 9u);
    EXPECT_STREQ(buffer, "dir/*.txt");
    EXPECT_STREQ(file_part, "*.txt");
    EXPECT_EQ(GetFullPathNameA("a.txt", sizeof buffer, buffer, &file_part), 5u);
    EXPECT_EQ(file_part, buffer);
    EXPECT_EQ(GetFullPathNameA("dir/", sizeof buffer, buffer, &file_part), 4u);
    EXPECT_EQ(file_part, nullptr);
    EXPECT_EQ(GetFullPathNameA("0123456789abcdef", sizeof buffer, buffer, &file_part), 17u) << "size needed";
    EXPECT_EQ(GetFullPathNameA("", sizeof buffer, buffer, &file_part), 0u);
}

// What the first delete of a run may remove: only what the run's first open puts back as it was, a
// regular file. A link goes when it leads to one, or to nothing; never what it leads to.
struct delete_case {
    const char *name;
    const char *deleted; // in the test's folder; # stands for a descriptor open on "file"
    const char *link_to; // when not null, deleted is made a link to this first
    bool removed;
};

void PrintTo(const delete_case &c, std::ostream *out) {
    *out << c.name;
}

class delete_cases : public posix_test, public testing::WithParamInterface<delete_case> {};

TEST_P(delete_cases, delete_removes_a_regular_file_or_a_link_to_one_or_to_nothing_and_nothing_else) {
    const delete_case &c = GetParam();
    make_file("file", "f");
    ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path("socket").size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path("socket").c_str());
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(symlink("/proc/self/fd", path("descriptors").c_str()), 0); // as /dev/fd
    ASSERT_EQ(symlink("file", path("file-link").c_str()), 0);
    int descriptor = open(path("file").c_str(), O_RDONLY | O_CLOEXEC); // a regular file behind /proc
    ASSERT_GE(descriptor, 0);
    auto numbered = [descriptor](std::string text) {
        if (std::size_t mark = text.find('#'); mark != std::string::npos)
            text.replace(mark, 1, std::to_string(descriptor));
        return text;
    };
    std::string name = path(numbered(c.deleted));
    if (c.link_to != nullptr) {
        ASSERT_EQ(symlink(numbered(c.link_to).c_str(), name.c_str()), 0);
    }
    struct stat before {};
    ASSERT_EQ(lstat(name.c_str(), &before), 0);

    EXPECT_EQ(DeleteFileA(name.c_str()), c.removed ? TRUE : FALSE);
    struct stat after {};
    bool there = lstat(name.c_str(), &after) == 0;
    EXPECT_EQ(there, !c.removed) << (c.removed ? "kept" : "removed");
    if (there) {
        EXPECT_EQ(after.st_mode, before.st_mode) << "the name stands for what it stood for";
    }
    for (const char *kept : {"folder", "fifo", "socket"}) {
        struct stat status {};
        EXPECT_EQ(lstat(path(kept).c_str(), &status), 0) << kept << " is still there";
    }
    if (c.link_to != nullptr) {
        EXPECT_EQ(contents_of(path("file")), "f") << "a link's target is never removed";
    }
    close(descriptor);
    close(listening);
}

INSTANTIATE_TEST_SUITE_P(
    table, delete_cases,
    testing::Values(delete_case{"a_regular_file", "file", nullptr, true},
                    delete_case{"a_link_to_a_regular_file", "named", "file", true},
                    delete_case{"a_link_to_a_link_to_a_regular_file", "named", "file-link", true},
                    delete_case{"a_link_to_nothing", "named", "missing", true},
                    delete_case{"a_link_through_a_file_to_nothing", "named", "file/missing", true},
                    delete_case{"a_folder", "folder", nullptr, false}, delete_case{"a_fifo", "fifo", nullptr, false},
                    delete_case{"a_socket", "socket", nullptr, false},
                    delete_case{"a_link_to_a_folder", "named", "folder", false},
                    delete_case{"a_link_to_a_fifo", "named", "fifo", false},
                    delete_case{"a_link_to_a_socket", "named", "socket", false},
                    delete_case{"a_link_to_a_device", "named", "/dev/null", false},
                    delete_case{"a_link_into_proc_to_a_regular_file", "named", "/proc/self/fd/#", false},
                    delete_case{"a_link_to_a_link_into_proc", "named", "descriptors/#", false},
                    delete_case{"a_name_in_a_folder_that_links_into_proc", "descriptors/#", nullptr, false},
                    // /dev/stdout while descriptor 1 is closed: kept all the same.
                    delete_case{"a_link_into_proc_to_a_descriptor_not_open", "named", "/proc/self/fd/99999", false},
                    delete_case{"a_link_to_a_link_into_proc_to_a_descriptor_not_open", "named", "descriptors/99999",
                                false},
                    delete_case{"a_link_into_a_folder_of_proc_not_there", "named", "/proc/self/missing/x", false},
                    delete_case{"a_link_to_nothing_in_a_folder_not_there", "named", "missing/x", true},
                    delete_case{"a_link_to_itself", "named", "named", false}),
    [](const testing::TestParamInfo<delete_case> &info) { return info.param.name; });

TEST_F(posix_test, delete_refuses_a_file_held_without_sharing_and_a_link_to_it) {
    make_file("target", "t");
    ASSERT_EQ(symlink("target", path("link").c_str()), 0);
    HANDLE held = open_output("target");
    EXPECT_EQ(DeleteFileA(path("target").c_str()), FALSE) << "held without sharing";
    EXPECT_EQ(DeleteFileA(path("link").c_str()), FALSE) << "a link to the held file";
    CloseHandle(held);
    EXPECT_EQ(DeleteFileA(path("link").c_str()), TRUE);
    EXPECT_EQ(DeleteFileA(path("target").c_str()), TRUE);
    EXPECT_EQ(DeleteFileA(path("target").c_str()), FALSE);
}

TEST_F(posix_test, delete_refuses_a_file_that_a_source_holds_while_it_is_open) {
    make_file("read", "r");
    HANDLE source = open_source("read");
    ASSERT_NE(source, INVALID_HANDLE_VALUE);
    EXPECT_EQ(DeleteFileA(path("read").c_str()), FALSE) << "held by a reader that shares reading only";
    EXPECT_EQ(access(path("read").c_str(), F_OK), 0);
    CloseHandle(source);
    EXPECT_EQ(DeleteFileA(path("read").c_str()), TRUE);
}

// Removing a file needs the right to change its folder, not to read it; Windows deletes it too.
TEST_F(posix_test, delete_removes_a_file_that_this_process_may_not_read) {
    make_file("unreadable", "u");
    ASSERT_EQ(chmod(path("unreadable").c_str(), 0200), 0);
    // The child may run as user 65534, who needs write and search rights on this folder to remove
    // an entry from it.
    ASSERT_EQ(chmod(root.c_str(), 0777), 0);
    pid_t child = fork();
    if (child == 0) {
        // Root reads every file: the child takes the rights of an ordinary user.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        if (open(path("unreadable").c_str(), O_RDONLY) >= 0)
            _exit(3);
        // The exit status carries the outcome to the parent: 0 deleted, 1 refused, 2 no change of
        // user, 3 the file could be read and the case proves nothing.
        _exit(DeleteFileA(path("unreadable").c_str()) == TRUE ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "this process cannot take the rights of an ordinary user";
    ASSERT_NE(WEXITSTATUS(status), 3) << "the file is readable after all";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(access(path("unreadable").c_str(), F_OK), 0) << "the file is still there";
}

// A regular file that nothing holds but whose name cannot go: its first open as an output empties it,
// so the run builds it afresh all the same; one that cannot be emptied either keeps its bytes.
struct undeletable_case {
    const char *name;
    const char *output;            // in the test's folder, holding "old|"
    bool (*make)(const char *out); // in a child, as root: makes the output's name undeletable
    const char *kept;              // what the output holds after two opens that write "one" and " two"
};

void PrintTo(const undeletable_case &c, std::ostream *out) {
    *out << c.name;
}

class undeletable_outputs : public posix_test, public testing::WithParamInterface<undeletable_case> {};

// A folder that only root may change, holding the output, which an ordinary user may write; the child
// then takes that user's rights.
bool as_a_user_in_a_locked_folder(const char *out) {
    return chown(out, 65534, 65534) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

TEST_P(undeletable_outputs, the_first_open_of_an_output_that_the_delete_could_not_remove_empties_it) {
    const undeletable_case &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "making a name undeletable needs root";
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("locked").c_str(), 0755), 0);
    make_file(c.output, "old|");
    const std::string out = path(c.output);
    pid_t child = fork();
    if (child == 0) {
        if (!c.make(out.c_str()))
            _exit(2);
        int faults = DeleteFileA(out.c_str()) != FALSE ? 4 : 0;
        for (const char *bytes : {"one", " two"}) {
            HANDLE output = open_output_at(out);
            DWORD written = 0;
            if (output == INVALID_HANDLE_VALUE ||
                WriteFile(output, bytes, static_cast<DWORD>(std::strlen(bytes)), &written, nullptr) == FALSE ||
                CloseHandle(output) == FALSE)
                faults |= 8;
        }
        _exit(faults);
    }
    int status = -1;
    waitpid(child, &status, 0);
    std::string kept = contents_of(out);
    unsigned int no_flags = 0;
    int clear = open(out.c_str(), O_RDONLY);
    if (clear >= 0) {
        (void)ioctl(clear, FS_IOC_SETFLAGS, &no_flags); // for the folder to be removed
        close(clear);
    }
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "the output's name could not be made undeletable here";
    EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "the delete succeeded";
    EXPECT_EQ(WEXITSTATUS(status) & 8, 0) << "an open, a write or a close failed";
    EXPECT_EQ(kept, c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    table, undeletable_outputs,
    testing::Values(
        // A file bind-mounted on itself, in a mount namespace of the child's own: EBUSY.
        undeletable_case{"a_bind_mount", "out",
                         [](const char *out) {
                             return unshare(CLONE_NEWNS) == 0 &&
                                    mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                                    mount(out, out, nullptr, MS_BIND, nullptr) == 0;
                         },
                         "one two"},
        // EACCES.
        undeletable_case{"a_folder_the_user_may_not_change", "locked/out", as_a_user_in_a_locked_folder, "one two"},
        // Another name would keep the old bytes, had the delete removed this one.
        undeletable_case{"a_file_with_another_name", "locked/out",
                         [](const char *out) {
                             std::string other = std::string(out) + "-other";
                             return link(out, other.c_str()) == 0 && as_a_user_in_a_locked_folder(out);
                         },
                         "old|one two"},
        // chattr +a: EPERM, and no truncation either.
        undeletable_case{"an_append_only_file", "out",
                         [](const char *out) {
                             int descriptor = open(out, O_RDONLY);
                             unsigned int flags = FS_APPEND_FL;
                             bool set = descriptor >= 0 && ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
                             close(descriptor);
                             return set;
                         },
                         "old|one two"}),
    [](const testing::TestParamInfo<undeletable_case> &info) { return info.param.name; });

// An output named after a device node, such as //dev/null, must leave the node where it is.
TEST_F(posix_test, delete_never_removes_a_device_node) {
    if (mknod(path("char").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
        mknod(path("block").c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0)
        GTEST_SKIP() << "this process may not make device nodes: " << std::strerror(errno);
    for (const char *name : {"char", "block"}) {
        EXPECT_EQ(DeleteFileA(path(name).c_str()), FALSE) << name;
        struct stat status {};
        EXPECT_EQ(lstat(path(name).c_str(), &status), 0) << name << " is still there";
    }
}

} // namespace
