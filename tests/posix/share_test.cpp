// The POSIX layer's share modes: the locks between opens, and the opens and deletes weighed against the
// standard handles.
#include "fixture.h"
#include "posix/files.h"
#include "posix/share.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <ostream>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

// Another process that holds a lock on a file until the test lets it go: it opens the file itself, takes
// the lock with take, says so, and waits for the end of the pipe that the test holds.
struct lock_holder {
    pid_t process = -1;
    int release = -1;
    bool ready = false;

    lock_holder(const std::string &name, bool (*take)(int descriptor)) {
        int said[2];
        int told[2];
        if (pipe(said) != 0 || pipe(told) != 0)
            return;
        process = fork();
        if (process == 0) {
            close(said[0]);
            close(told[1]);
            int descriptor = open(name.c_str(), O_RDWR | O_CLOEXEC);
            char yes = descriptor >= 0 && take(descriptor) ? 'y' : 'n';
            char end = 0;
            _exit(write(said[1], &yes, 1) == 1 && read(told[0], &end, 1) >= 0 ? 0 : 1);
        }
        close(said[1]);
        close(told[0]);
        release = told[1];
        char yes = 0;
        ready = read(said[0], &yes, 1) == 1 && yes == 'y';
        close(said[0]);
    }
    ~lock_holder() {
        if (release >= 0)
            close(release);
        if (process > 0)
            waitpid(process, nullptr, 0);
    }
    lock_holder(const lock_holder &) = delete;
    lock_holder &operator=(const lock_holder &) = delete;
};

bool set_lock(int descriptor, int command, short type, off_t start, off_t length) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return fcntl(descriptor, command, &lock) == 0;
}

struct lock_case {
    const char *name;
    bool (*take)(int descriptor); // the other program's lock
    bool source_opens;
    bool output_opens;
    bool deletes;
};

void PrintTo(const lock_case &c, std::ostream *out) {
    *out << c.name;
}

class other_locks : public posix_test, public testing::WithParamInterface<lock_case> {};

// What another program's lock on a file refuses: a range lock never an open, as on Windows; a lock over
// the whole file, or from a point to the end, as another run's; any lock a delete.
TEST_P(other_locks, another_programs_lock_refuses_what_its_kind_says) {
    const lock_case &c = GetParam();
    make_file("f", "data");
    lock_holder holder(path("f"), c.take);
    ASSERT_TRUE(holder.ready) << "the other process could not take its lock";
    HANDLE source = open_source("f");
    EXPECT_EQ(source != INVALID_HANDLE_VALUE, c.source_opens) << "a source";
    if (source != INVALID_HANDLE_VALUE)
        CloseHandle(source);
    HANDLE output = open_output("f");
    EXPECT_EQ(output != INVALID_HANDLE_VALUE, c.output_opens) << "an output";
    if (output != INVALID_HANDLE_VALUE)
        CloseHandle(output);
    EXPECT_EQ(DeleteFileA(path("f").c_str()) != FALSE, c.deletes) << "a delete";
}

constexpr off_t SQLITE_PENDING_BYTE = off_t{1} << 30;

INSTANTIATE_TEST_SUITE_P(
    table, other_locks,
    testing::Values(
        // A database in a write transaction: its pending, reserved and shared bytes.
        lock_case{"sqlite_bytes_at_2_to_the_30",
                  [](int d) { return set_lock(d, F_SETLK, F_WRLCK, SQLITE_PENDING_BYTE, 512); }, true, true, false},
        // Java's FileChannel.tryLock(0, 100, false), and the same as an open file description's lock.
        lock_case{"a_range_from_0", [](int d) { return set_lock(d, F_SETLK, F_WRLCK, 0, 100); }, true, true, false},
        lock_case{"a_range_just_below_the_share_byte",
                  [](int d) { return set_lock(d, F_OFD_SETLK, F_WRLCK, (off_t{1} << 62) - 100, 100); }, true, true,
                  false},
        lock_case{"lockf_over_the_whole_file", [](int d) { return lockf(d, F_TLOCK, 0) == 0; }, false, false, false},
        lock_case{"a_shared_lock_over_the_whole_file", [](int d) { return set_lock(d, F_SETLK, F_RDLCK, 0, 0); }, true,
                  false, false},
        lock_case{"from_4_gib_to_the_end", [](int d) { return set_lock(d, F_SETLK, F_WRLCK, off_t{1} << 32, 0); },
                  false, false, false},
        // Another run: its output, and its source.
        lock_case{"another_runs_output", [](int d) { return set_lock(d, F_OFD_SETLK, F_WRLCK, off_t{1} << 62, 1); },
                  false, false, false},
        lock_case{"another_runs_source", [](int d) { return set_lock(d, F_OFD_SETLK, F_RDLCK, off_t{1} << 62, 1); },
                  true, false, false},
        // flock(2) locks are of another kind than fcntl's.
        lock_case{"flock", [](int d) { return flock(d, LOCK_EX | LOCK_NB) == 0; }, true, true, true}),
    [](const testing::TestParamInfo<lock_case> &info) { return info.param.name; });

// Once CloseHandle has returned, nothing of the handle's share mode stays with another reference to its
// open file: here a descriptor that a child inherited before the close, and holds on after it.
TEST_F(posix_test, once_closed_a_handle_keeps_no_share_mode_through_a_reference_that_outlives_it) {
    make_file("out", "o");
    HANDLE first = open_output("out");
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    int told[2];
    ASSERT_EQ(pipe(told), 0);
    pid_t child = fork();
    if (child == 0) {
        close(told[1]);
        char end = 0;
        _exit(read(told[0], &end, 1) >= 0 ? 0 : 1); // holds every descriptor it inherited until then
    }
    close(told[0]);
    EXPECT_EQ(CloseHandle(first), TRUE);
    HANDLE source = open_source("out");
    EXPECT_NE(source, INVALID_HANDLE_VALUE) << "the closed output's lock refused a source";
    CloseHandle(source);
    HANDLE again = open_output("out");
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the closed output's lock refused the next output";
    CloseHandle(again);
    EXPECT_EQ(DeleteFileA(path("out").c_str()), TRUE) << "the closed output's lock refused the delete";
    close(told[1]);
    waitpid(child, nullptr, 0);
}

// Makes the process end at once should it ever sleep: a test that an answer came without waiting.
bool kill_on_sleep() {
#ifndef SYS_clock_nanosleep_time64
    constexpr long SYS_clock_nanosleep_time64 = SYS_clock_nanosleep; // a 64-bit host's one call
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_nanosleep, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clock_nanosleep, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clock_nanosleep_time64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Another process's lock refuses an open at once, even on the file whose handle this process closed
// just before: the open never sleeps to ask again.
TEST_F(posix_test, another_processs_lock_refuses_an_open_at_once) {
    if (under_qemu())
        GTEST_SKIP() << NO_SECCOMP_UNDER_QEMU;
    make_file("out", "o");
    pid_t child = fork();
    if (child == 0) {
        HANDLE mine = open_output("out");
        if (mine == INVALID_HANDLE_VALUE || CloseHandle(mine) == FALSE)
            _exit(2);
        lock_holder holder(path("out"), [](int d) { return set_lock(d, F_OFD_SETLK, F_WRLCK, off_t{1} << 62, 1); });
        if (!holder.ready || !kill_on_sleep())
            _exit(3);
        int faults = 0;
        faults |= open_output("out") != INVALID_HANDLE_VALUE ? 4 : 0;
        faults |= open_source("out") != INVALID_HANDLE_VALUE ? 8 : 0;
        _exit(faults);
    }
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "the open slept";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the first open, 3: the lock or the filter, 4: the output opened, 8: "
                                         "the source opened";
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
