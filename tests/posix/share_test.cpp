// The POSIX layer's share modes: the locks between opens, and the opens and deletes weighed against the
// standard handles.
#include "fixture.h"
#include "posix/files.h"
#include "posix/share.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST_F(posix_test, an_unshared_open_excludes_every_other_open_until_it_closes) {
    make_file("f", "data");
    HANDLE output = open_output("f");
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_source("f"), INVALID_HANDLE_VALUE) << "a source fails against the unshared output";
    EXPECT_EQ(open_output("f"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(CloseHandle(output), TRUE);

    HANDLE first = open_source("f");
    HANDLE second = open_source("f");
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_NE(second, INVALID_HANDLE_VALUE) << "readers share";
    EXPECT_EQ(open_output("f"), INVALID_HANDLE_VALUE) << "the output fails while a reader holds the file";
    CloseHandle(first);
    CloseHandle(second);
    HANDLE again = open_output("f");
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

// A file system that takes no locks (NFS without its lock service gives ENOLCK) refuses no open:
// the output still opens, and this process still never reads the output it holds, nor deletes it,
// by the files that its own handles hold.
TEST_F(posix_test, without_locks_the_opens_go_on_and_this_process_still_keeps_its_own_rules) {
    if (under_qemu())
        GTEST_SKIP() << NO_SECCOMP_UNDER_QEMU;
    make_file("out", "o");
    make_file("read", "r");
    pid_t child = fork();
    if (child == 0) {
#ifdef SYS_fcntl64
        bool refused = refuse_system_calls({{SYS_fcntl, F_OFD_SETLK},
                                            {SYS_fcntl, F_OFD_GETLK},
                                            {SYS_fcntl64, F_OFD_SETLK},
                                            {SYS_fcntl64, F_OFD_GETLK}},
                                           ENOLCK);
#else
        bool refused = refuse_system_calls({{SYS_fcntl, F_OFD_SETLK}, {SYS_fcntl, F_OFD_GETLK}}, ENOLCK);
#endif
        if (!refused)
            _exit(100);
        HANDLE output = open_output("out");
        HANDLE first = open_source("read");
        HANDLE second = open_source("read");
        int faults = 0;
        faults |= output == INVALID_HANDLE_VALUE ? 1 : 0;
        faults |= open_source("out") != INVALID_HANDLE_VALUE ? 2 : 0;
        faults |= open_output("out") != INVALID_HANDLE_VALUE ? 4 : 0;
        faults |= DeleteFileA(path("out").c_str()) != FALSE ? 8 : 0;
        faults |= first == INVALID_HANDLE_VALUE || second == INVALID_HANDLE_VALUE ? 16 : 0;
        faults |= open_output("read") != INVALID_HANDLE_VALUE ? 32 : 0;
        CloseHandle(output);
        CloseHandle(first);
        CloseHandle(second);
        HANDLE again = open_source("out");
        faults |= again == INVALID_HANDLE_VALUE ? 64 : 0;
        CloseHandle(again);
        _exit(faults);
    }
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100)
        GTEST_SKIP() << "this kernel refuses seccomp filters";
    int faults = WEXITSTATUS(status);
    EXPECT_EQ(faults & 1, 0) << "the output did not open";
    EXPECT_EQ(faults & 2, 0) << "the output held without sharing opened as a source";
    EXPECT_EQ(faults & 4, 0) << "the output opened twice";
    EXPECT_EQ(faults & 8, 0) << "the held output was deleted";
    EXPECT_EQ(faults & 16, 0) << "two readers did not share";
    EXPECT_EQ(faults & 32, 0) << "a file that readers hold opened as an output";
    EXPECT_EQ(faults & 64, 0) << "a closed output stayed in the table";
    EXPECT_EQ(contents_of(path("out")), "o");
}

// A handle's lock may stay for a moment after its close, while something else still holds the open
// file: the next open of that same file waits that moment out. A lock on any other file is a
// conflict at once, never asked again.
TEST_F(posix_test, the_lock_of_a_handle_just_closed_delays_the_next_open_of_its_file_but_a_moment) {
    make_file("out", "o");
    make_file("other", "x");
    HANDLE first = open_output("out");
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    int lingering = dup(descriptor_of(first)); // holds the open file, and so its lock, past the close
    ASSERT_GE(lingering, 0);
    EXPECT_EQ(CloseHandle(first), TRUE);
    const int asked_before = locks_asked_again.load();
    std::thread release([lingering, asked_before] {
        // Let go once the open has met the lock and asks again, as a late release does.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (locks_asked_again.load() == asked_before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        close(lingering);
    });
    HANDLE again = open_output("out");
    release.join();
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the lock of the closed handle counted as another's";
    EXPECT_GT(locks_asked_again.load(), asked_before) << "the open never met the lingering lock";
    CloseHandle(again);

    int holder = open(path("other").c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &lock), 0);
    const int asked_then = locks_asked_again.load();
    EXPECT_EQ(open_output("other"), INVALID_HANDLE_VALUE) << "another's lock";
    EXPECT_EQ(locks_asked_again.load(), asked_then) << "another's lock was asked again";
    close(holder);
}

// The words this process was started with, a loader's among them.
std::vector<std::string> own_command_line() {
    std::string words = contents_of("/proc/self/cmdline");
    std::vector<std::string> split;
    for (std::size_t start = 0; start < words.size();) {
        std::size_t end = std::min(words.find('\0', start), words.size());
        split.push_back(words.substr(start, end - start));
        start = end + 1;
    }
    return split;
}

struct held_case {
    const char *name;
    int descriptor;               // the standard handle that holds the file
    int flags;                    // how it holds it
    bool source_opens;            // an open that shares reading, as a source's
    bool output_opens;            // an open that shares nothing, as the output's
    const char *device = nullptr; // the file held is this device, not a regular file of the test's
};

void PrintTo(const held_case &c, std::ostream *out) {
    *out << c.name;
}

class standard_handle_cases : public posix_test, public testing::WithParamInterface<held_case> {};

// The layer notes what files its standard handles hold once, at start-up. So the test starts this
// program again with the file on the handle; that start makes the opens and the deletes and tells the
// first what they gave through a pipe. A standard handle, as a shell's, shares no deleting.
TEST_P(standard_handle_cases, an_open_or_a_delete_is_weighed_against_the_file_a_standard_handle_holds) {
    const held_case &c = GetParam();
    if (const char *report = std::getenv("APPEND_TEST_REPORT")) {
        // The second start.
        const char *held = std::getenv("APPEND_TEST_HELD");
        bool opened[5] = {};
        HANDLE source = CreateFileA(held, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        opened[0] = source != INVALID_HANDLE_VALUE;
        if (opened[0])
            CloseHandle(source);
        HANDLE output = CreateFileA(held, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
        opened[1] = output != INVALID_HANDLE_VALUE;
        if (opened[1])
            CloseHandle(output);
        HANDLE free = open_output("free"); // beside it, on the same file system
        opened[2] = free != INVALID_HANDLE_VALUE;
        if (opened[2])
            CloseHandle(free);
        opened[3] = DeleteFileA(held) != FALSE;
        opened[4] = DeleteFileA(path("free").c_str()) != FALSE;
        ASSERT_EQ(write(std::atoi(report), opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
        return;
    }
    if (under_qemu())
        GTEST_SKIP() << "qemu-user cannot start a program of its architecture again without its -L";
    make_file("held", "held");
    const std::string held_name = c.device != nullptr ? c.device : path("held");
    std::vector<std::string> words = own_command_line();
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    words.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        int held = open(held_name.c_str(), c.flags);
        if (held < 0 || dup2(held, c.descriptor) < 0)
            _exit(2);
        close(held);
        setenv("APPEND_TEST_REPORT", std::to_string(report[1]).c_str(), 1);
        setenv("APPEND_TEST_HELD", held_name.c_str(), 1);
        std::vector<char *> arguments;
        for (std::string &word : words)
            arguments.push_back(word.data());
        arguments.push_back(nullptr);
        execv("/proc/self/exe", arguments.data());
        _exit(3);
    }
    close(report[1]);
    bool opened[5] = {};
    ssize_t got = read(report[0], opened, sizeof opened);
    close(report[0]);
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof opened)) << "the second start reported nothing, status " << status;
    EXPECT_TRUE(opened[2]) << "a file that no standard handle holds opens as an output";
    EXPECT_EQ(opened[0], c.source_opens) << "a source";
    EXPECT_EQ(opened[1], c.output_opens) << "an output";
    EXPECT_FALSE(opened[3]) << "the held file was deleted";
    struct stat found {};
    EXPECT_EQ(stat(held_name.c_str(), &found), 0) << "the held file is gone";
    EXPECT_EQ(contents_of(path("held")).substr(0, 4), "held") << "standard output may have added its lines";
    EXPECT_TRUE(opened[4]) << "a file that no standard handle holds is deleted";
}

INSTANTIATE_TEST_SUITE_P(
    table, standard_handle_cases,
    testing::Values(held_case{"standard_input_reading_it", STDIN_FILENO, O_RDONLY, true, false},
                    held_case{"standard_input_reading_and_writing_it", STDIN_FILENO, O_RDWR, false, false},
                    held_case{"standard_output_appending_to_it", STDOUT_FILENO, O_WRONLY | O_APPEND, false, false},
                    held_case{"standard_error_writing_it", STDERR_FILENO, O_WRONLY, false, false},
                    // A device conflicts with nothing: it never opens as a source, and always as an output.
                    held_case{"standard_input_reading_a_device", STDIN_FILENO, O_RDONLY, false, true, "/dev/null"},
                    held_case{"standard_output_writing_a_device", STDOUT_FILENO, O_WRONLY, false, true, "/dev/null"}),
    [](const testing::TestParamInfo<held_case> &info) { return info.param.name; });

} // namespace
