// The POSIX layer's names: GetFullPathNameA's last component, and what DeleteFileA removes and refuses.
#include "fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

TEST_F(posix_test, delete_removes_a_link_never_its_target_nor_a_directory_nor_a_file_in_use) {
    make_file("target", "t");
    // The link's text is relative, so it resolves in the link's own folder, where the target lies.
    ASSERT_EQ(symlink("target", path("link").c_str()), 0);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    EXPECT_EQ(DeleteFileA(path("link").c_str()), TRUE);
    EXPECT_EQ(access(path("target").c_str(), F_OK), 0);
    EXPECT_EQ(DeleteFileA(path("dir").c_str()), FALSE);
    EXPECT_EQ(access(path("dir").c_str(), F_OK), 0);

    HANDLE held = open_output("target");
    EXPECT_EQ(DeleteFileA(path("target").c_str()), FALSE) << "held without sharing";
    CloseHandle(held);
    // The same call succeeds once the handle is closed, so the handle was what stood in the way;
    // the repeat below fails because the name is gone.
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
