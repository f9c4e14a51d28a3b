// The POSIX layer's kernel copy: what it moves, when it declines, and what the reads take after it.
#include "core/append.h"
#include "core/streams.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A kernel copy's two files: the source "in" and the output "out" of the test's folder.
class kernel_copy_test : public posix_test {
  protected:
    HANDLE source = INVALID_HANDLE_VALUE;
    HANDLE output = INVALID_HANDLE_VALUE;

    void make_files(const std::string &source_bytes, const std::string &output_bytes) const {
        make_file("in", source_bytes);
        make_file("out", output_bytes);
    }
    // Opens the output, then the source, as the copy does; false unless both opened.
    bool open_files() {
        output = open_output("out");
        source = open_source("in");
        return output != INVALID_HANDLE_VALUE && source != INVALID_HANDLE_VALUE;
    }
};

// The layer's two ways of copying in the kernel, by the size of the source.
class kernel_copy_sizes : public kernel_copy_test, public testing::WithParamInterface<std::size_t> {};

INSTANTIATE_TEST_SUITE_P(sizes, kernel_copy_sizes, testing::Values(BIG_SOURCE, SPLICED_SOURCE),
                         [](const testing::TestParamInfo<std::size_t> &info) {
                             return info.param == BIG_SOURCE ? std::string("copy_file_range") : "splice";
                         });

TEST_P(kernel_copy_sizes, the_kernel_copy_moves_a_source_to_the_file_end_and_leaves_the_end_to_the_reads) {
    const std::size_t size = GetParam();
    std::string bytes = numbered_bytes(size);
    make_files(bytes, "abc");
    ASSERT_TRUE(open_files());
    EXPECT_EQ(copy_in_kernel(source, output), static_cast<LONGLONG>(size));
    EXPECT_EQ(contents_of(path("out")), "abc" + bytes) << "in the file already, not held by the process";
    char piece[4096];
    DWORD count = 1;
    EXPECT_EQ(ReadFile(source, piece, sizeof piece, &count, nullptr), TRUE);
    EXPECT_EQ(count, 0u) << "the reads find the end";
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    LARGE_INTEGER end;
    ASSERT_EQ(SetFilePointerEx(output, zero, &end, FILE_END), TRUE);
    EXPECT_EQ(end.QuadPart, static_cast<LONGLONG>(3 + size));
    DWORD written = 0;
    EXPECT_EQ(WriteFile(output, "xyz", 3, &written, nullptr), TRUE);
    EXPECT_EQ(CloseHandle(source), TRUE);
    EXPECT_EQ(CloseHandle(output), TRUE);
    EXPECT_EQ(contents_of(path("out")), "abc" + bytes + "xyz");
}

// What the output gathered before the kernel copy goes to the file first, and the copy after it.
TEST_P(kernel_copy_sizes, bytes_written_before_the_kernel_copy_come_before_its_bytes) {
    const std::size_t size = GetParam();
    std::string bytes = numbered_bytes(size);
    make_files(bytes, "abc");
    ASSERT_TRUE(open_files());
    DWORD written = 0;
    ASSERT_EQ(WriteFile(output, "def", 3, &written, nullptr), TRUE);
    EXPECT_EQ(copy_in_kernel(source, output), static_cast<LONGLONG>(size));
    EXPECT_EQ(CloseHandle(source), TRUE);
    EXPECT_EQ(CloseHandle(output), TRUE);
    EXPECT_TRUE(contents_of(path("out")) == "abcdef" + bytes);
}

// Another program may append to the output, or truncate it, while this one holds it: the kernel copy
// writes at the end that the file has when it moves the bytes, never at one this handle kept.
TEST_P(kernel_copy_sizes, a_kernel_copy_lands_at_the_end_that_another_program_left) {
    const std::size_t size = GetParam();
    std::string bytes = numbered_bytes(size);
    for (bool truncated : {false, true}) {
        make_files(bytes, "abc");
        ASSERT_TRUE(open_files());
        DWORD written = 0;
        ASSERT_EQ(WriteFile(output, "def", 3, &written, nullptr), TRUE); // gathered, not yet in the file
        int other = open(path("out").c_str(), O_WRONLY | O_APPEND | (truncated ? O_TRUNC : 0));
        ASSERT_GE(other, 0);
        ASSERT_EQ(write(other, "LINE\n", 5), 5);
        close(other);
        EXPECT_EQ(copy_in_kernel(source, output), static_cast<LONGLONG>(size));
        ASSERT_EQ(WriteFile(output, "xyz", 3, &written, nullptr), TRUE);
        EXPECT_EQ(CloseHandle(source), TRUE);
        EXPECT_EQ(CloseHandle(output), TRUE);
        std::string expected = (truncated ? "" : "abc") + std::string("LINE\ndef") + bytes + "xyz";
        EXPECT_TRUE(contents_of(path("out")) == expected) << (truncated ? "truncated" : "appended to");
    }
}

// Some kernels (5.3 to 5.18) move nothing from a file of /proc or /sys, whatever its size says: a
// kernel copy that moves nothing before the size proves no end, and the reads copy the whole source.
TEST_F(kernel_copy_test, a_kernel_copy_that_moves_nothing_before_the_size_leaves_the_source_to_the_reads) {
    std::string bytes = numbered_bytes(BIG_SOURCE);
    make_files(bytes, "old|");
    ASSERT_TRUE(open_files());
    copy_range_gives_nothing = true;
    LONGLONG moved = copy_in_kernel(source, output);
    copy_range_gives_nothing = false;
    EXPECT_EQ(moved, 0);
    copy_by_reads(source, output);
    EXPECT_EQ(CloseHandle(source), TRUE);
    EXPECT_EQ(CloseHandle(output), TRUE);
    EXPECT_TRUE(contents_of(path("out")) == "old|" + bytes);
}

// A splice into the output that takes nothing, without an error, stops the kernel copy there, with the
// source put back: whatever errno an earlier call left, it is no retry. The reads take the rest.
TEST_F(kernel_copy_test, a_splice_that_the_output_takes_nothing_of_leaves_the_rest_to_the_reads) {
    std::string bytes = numbered_bytes(SPLICED_SOURCE);
    make_files(bytes, "old|");
    ASSERT_TRUE(open_files());
    splices_into_file_taking_nothing = 1;
    LONGLONG moved = copy_in_kernel(source, output);
    splices_into_file_taking_nothing = 0;
    EXPECT_EQ(moved, 0) << "the kernel copy went on after the output took nothing";
    copy_by_reads(source, output);
    EXPECT_EQ(CloseHandle(source), TRUE);
    EXPECT_EQ(CloseHandle(output), TRUE);
    EXPECT_TRUE(contents_of(path("out")) == "old|" + bytes);
}

// On a file system whose sizes may not be true, a kernel move short of what it asked for is no end: the
// kernel copy asks again, and the move of nothing that ends the source saves the reads asking. An
// overlay of the test's folder stands for one (what lies under an overlay cannot be told from above),
// mounted in a child's mount namespace of its own.
TEST_F(kernel_copy_test, on_a_file_system_whose_sizes_may_not_be_true_the_kernel_copy_finds_the_end) {
    if (geteuid() != 0)
        GTEST_SKIP() << "an overlay needs root";
    std::string options = make_overlay_folders();
    std::string bytes = numbered_bytes(BIG_SOURCE);
    make_file("lower/in", bytes);
    make_file("lower/out", "old|");
    long long outcome[3] = {};
    bool mounted = in_own_mount("overlay", "merged", options, outcome, [&](long long(&made)[3]) {
        output = open_output("merged/out");
        source = open_source("merged/in");
        made[0] = copy_in_kernel(source, output);
        reads_made = 0;
        made[2] = read_to_end(source).empty() ? 1 : 0;
        made[1] = static_cast<long long>(reads_made);
        CloseHandle(source);
        CloseHandle(output);
    });
    if (!mounted)
        GTEST_SKIP() << "no overlay could be mounted here";
    EXPECT_EQ(outcome[0], static_cast<long long>(bytes.size())) << "the bytes moved in the kernel";
    EXPECT_EQ(outcome[2], 1) << "the reads found bytes after the kernel copy";
    EXPECT_EQ(outcome[1], 0) << "the reads asked the system again for the end";
    EXPECT_TRUE(contents_of(path("upper/out")) == "old|" + bytes);
}

enum class decline { small_source, source_read_from, shared_output, fifo_source };

struct decline_case {
    const char *name;
    decline kind;
};

void PrintTo(const decline_case &c, std::ostream *out) {
    *out << c.name;
}

class kernel_copy_declines : public posix_test, public testing::WithParamInterface<decline_case> {};

TEST_P(kernel_copy_declines, moves_nothing_and_the_reads_copy_it_all) {
    const decline kind = GetParam().kind;
    std::string bytes = numbered_bytes(kind == decline::small_source ? 3000 : BIG_SOURCE);
    if (kind == decline::fifo_source)
        bytes = "through a pipe";
    make_file("out", "old|");
    if (kind == decline::fifo_source)
        ASSERT_EQ(mkfifo(path("in").c_str(), 0644), 0);
    else
        make_file("in", bytes);
    int writer = kind == decline::fifo_source ? open(path("in").c_str(), O_RDWR) : -1; // keeps the FIFO open
    HANDLE output = kind == decline::shared_output ? CreateFileA(path("out").c_str(), GENERIC_READ | GENERIC_WRITE,
                                                                 FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr)
                                                   : open_output("out");
    HANDLE source = open_source("in");
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    ASSERT_NE(source, INVALID_HANDLE_VALUE);
    SetFilePointerEx(output, LARGE_INTEGER{}, nullptr, FILE_END);
    std::string got_first;
    if (kind == decline::source_read_from) {
        char piece[4096];
        DWORD count = 0;
        ASSERT_EQ(ReadFile(source, piece, sizeof piece, &count, nullptr), TRUE);
        DWORD written = 0;
        WriteFile(output, piece, count, &written, nullptr);
    }
    if (kind == decline::fifo_source) {
        ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(writer);
    }
    EXPECT_EQ(copy_in_kernel(source, output), 0);
    copy_by_reads(source, output);
    CloseHandle(source);
    CloseHandle(output);
    EXPECT_EQ(contents_of(path("out")), "old|" + bytes);
}

INSTANTIATE_TEST_SUITE_P(table, kernel_copy_declines,
                         testing::Values(decline_case{"a_source_below_the_kernel_copy_size", decline::small_source},
                                         decline_case{"a_source_already_read_from", decline::source_read_from},
                                         decline_case{"an_output_that_shares_reading", decline::shared_output},
                                         decline_case{"a_fifo", decline::fifo_source}),
                         [](const testing::TestParamInfo<decline_case> &info) { return info.param.name; });

TEST_F(posix_test, the_kernel_copy_never_writes_to_standard_output) {
    make_file("in", numbered_bytes(BIG_SOURCE));
    HANDLE source = open_source("in");
    ASSERT_NE(source, INVALID_HANDLE_VALUE);
    EXPECT_EQ(copy_in_kernel(source, GetStdHandle(STD_OUTPUT_HANDLE)), 0);
    CloseHandle(source);
}

struct change_case {
    const char *name;
    std::size_t size;
    long change; // bytes added to the source after its open; negative: its new, smaller size
};

void PrintTo(const change_case &c, std::ostream *out) {
    *out << c.name;
}

class kernel_copy_changes : public kernel_copy_test, public testing::WithParamInterface<change_case> {};

// The kernel copy takes the bytes the open found; the reads take a source that changed since by their rules.
TEST_P(kernel_copy_changes, a_source_that_changes_after_its_open_is_copied_as_the_reads_find_it) {
    const std::size_t size = GetParam().size;
    const long change = GetParam().change;
    std::string bytes = numbered_bytes(size + (change > 0 ? static_cast<std::size_t>(change) : 0));
    make_files(bytes.substr(0, size), "");
    ASSERT_TRUE(open_files());
    int changer = open(path("in").c_str(), O_WRONLY | O_APPEND);
    if (change > 0)
        ASSERT_EQ(write(changer, bytes.data() + size, static_cast<std::size_t>(change)), change);
    else
        ASSERT_EQ(ftruncate(changer, -change), 0);
    close(changer);
    std::size_t expected = change > 0 ? bytes.size() : static_cast<std::size_t>(-change);
    // It asks for one byte past the size the open found: a grown file gives that byte too.
    EXPECT_EQ(copy_in_kernel(source, output), static_cast<LONGLONG>(std::min(expected, size + 1)));
    copy_by_reads(source, output);
    CloseHandle(source);
    CloseHandle(output);
    EXPECT_EQ(contents_of(path("out")), bytes.substr(0, expected));
}

INSTANTIATE_TEST_SUITE_P(table, kernel_copy_changes,
                         testing::Values(change_case{"grown", BIG_SOURCE, 5000},
                                         change_case{"shrunk", BIG_SOURCE, -100000},
                                         change_case{"emptied", BIG_SOURCE, 0},
                                         change_case{"grown_spliced", SPLICED_SOURCE, 5000},
                                         // Spliced in whole pipes: the last one ends at the size the open found.
                                         change_case{"grown_spliced_in_whole_pipes", std::size_t{2} << 20, 5000},
                                         change_case{"shrunk_spliced", SPLICED_SOURCE, -(1L << 20) - 3},
                                         change_case{"emptied_spliced", SPLICED_SOURCE, 0}),
                         [](const testing::TestParamInfo<change_case> &info) { return info.param.name; });

// Makes copy_file_range and splice fail with error from the start, as a kernel without them or a
// file system that refuses them does; true when the filter is in place.
bool refuse_kernel_copies(int error) {
    return refuse_system_calls({{SYS_copy_file_range}, {SYS_splice}}, error);
}

// Makes every move of a descriptor's position fail, as for a source that cannot be put back; true
// when a move fails.
bool refuse_seeks() {
#ifdef SYS__llseek
    if (!refuse_system_calls({{SYS_lseek}, {SYS__llseek}}, EIO))
        return false;
#else
    if (!refuse_system_calls({{SYS_lseek}}, EIO))
        return false;
#endif
    int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    errno = 0;
    bool refused = lseek(probe, 0, SEEK_CUR) < 0 && errno == EIO;
    close(probe);
    return refused;
}

// Runs a copy of source to the end of output through the tool's own append_file in a child process,
// after set_up has run there; gives the child's exit status, 0 when set_up succeeded.
template <typename set_up_child>
int append_in_child(const std::string &source, const std::string &output, set_up_child set_up) {
    pid_t child = fork();
    if (child == 0) {
        if (!set_up())
            _exit(2);
        set_up_standard_output(GetStdHandle(STD_OUTPUT_HANDLE));
        append_file(source.c_str(), output.c_str());
        _exit(0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct refusal_case {
    int error;
    std::size_t size;
};

void PrintTo(const refusal_case &c, std::ostream *out) {
    *out << strerrorname_np(c.error) << (c.size == BIG_SOURCE ? "" : " spliced");
}

class kernel_copy_refusals : public kernel_copy_test, public testing::WithParamInterface<refusal_case> {};

TEST_P(kernel_copy_refusals, a_refused_kernel_copy_leaves_the_file_to_the_loop) {
    if (under_qemu())
        GTEST_SKIP() << NO_SECCOMP_UNDER_QEMU;
    const int error = GetParam().error;
    std::string bytes = numbered_bytes(GetParam().size);
    make_files(bytes, "old|");
    int status = append_in_child(path("in"), path("out"), [error] {
        if (!refuse_kernel_copies(error))
            return false;
        errno = 0; // the filter answers as the kernel would
        return syscall(SYS_copy_file_range, -1, nullptr, -1, nullptr, 1, 0) == -1 && errno == error;
    });
    ASSERT_EQ(status, 0) << "the child could not refuse copy_file_range with " << std::strerror(error);
    EXPECT_EQ(contents_of(path("out")), "old|" + bytes);
}

std::vector<refusal_case> refusals() {
    std::vector<refusal_case> cases;
    for (int error : {ENOSYS, EXDEV, EINVAL, EOPNOTSUPP, EPERM, ETXTBSY, EIO})
        for (std::size_t size : {BIG_SOURCE, SPLICED_SOURCE})
            cases.push_back({error, size});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(errors, kernel_copy_refusals, testing::ValuesIn(refusals()),
                         [](const testing::TestParamInfo<refusal_case> &info) {
                             return std::string(strerrorname_np(info.param.error)) +
                                    (info.param.size == BIG_SOURCE ? "" : "_spliced");
                         });

// The size limit falls inside the kernel copy: for copy_file_range, and inside a splice's chunk.
TEST_P(kernel_copy_sizes, an_output_that_reaches_the_size_limit_in_a_kernel_copy_keeps_what_the_loop_would) {
    std::string bytes = numbered_bytes(GetParam());
    make_files(bytes, "old|");
    make_file("small", "tail");
    const rlim_t LIMIT = GetParam() == BIG_SOURCE ? 100000 : (3u << 19) + 3;
    int status = append_in_child(path("in"), path("out"), [LIMIT] {
        rlimit limit{LIMIT, RLIM_INFINITY};
        return setrlimit(RLIMIT_FSIZE, &limit) == 0;
    });
    ASSERT_EQ(status, 0);
    const auto kept = static_cast<std::size_t>(LIMIT);
    EXPECT_EQ(contents_of(path("out")), ("old|" + bytes).substr(0, kept)) << "every byte below the limit, no more";
    // The limit lifted, the next copy appends at the end again.
    status = append_in_child(path("small"), path("out"), [] { return true; });
    EXPECT_EQ(contents_of(path("out")), ("old|" + bytes).substr(0, kept) + "tail");
}

// A kernel copy that the output stopped leaves the source just after the last byte the output took:
// once the output takes bytes again, the reads go on from there, with no byte lost or doubled.
TEST_P(kernel_copy_sizes, a_kernel_copy_stopped_by_the_output_leaves_the_rest_to_the_reads) {
    std::string bytes = numbered_bytes(GetParam());
    make_files(bytes, "old|");
    const rlim_t LIMIT = GetParam() == BIG_SOURCE ? 100000 : (3u << 19) + 3;
    pid_t child = fork();
    if (child == 0) {
        rlimit limit{LIMIT, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || !open_files())
            _exit(2);
        bool stopped = copy_in_kernel(source, output) == static_cast<LONGLONG>(LIMIT - 4);
        limit.rlim_cur = RLIM_INFINITY; // from here on the output takes every byte
        setrlimit(RLIMIT_FSIZE, &limit);
        copy_by_reads(source, output);
        CloseHandle(source);
        _exit(stopped && CloseHandle(output) != FALSE ? 0 : 3);
    }
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the kernel copy did not stop at the limit, or the close failed";
    EXPECT_EQ(contents_of(path("out")), "old|" + bytes);
}

// A file system that fills up inside the kernel copy: the copy gives exactly the bytes that reached the
// file, and the reads' next write, which finds it full too, fails, and so does the close, so the copy
// stops there. A tmpfs in a child's mount namespace of its own holds the output (and copy_file_range's
// source, which must share its file system); the spliced source stays outside it.
TEST_P(kernel_copy_sizes, a_kernel_copy_into_a_full_file_system_gives_what_reached_the_file_and_the_reads_fail) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a tmpfs needs root";
    const bool spliced = GetParam() == SPLICED_SOURCE;
    std::string bytes = numbered_bytes(GetParam());
    ASSERT_EQ(mkdir(path("small").c_str(), 0755), 0);
    const std::string in = spliced ? path("in") : path("small/in");
    const std::string out = path("small/out");
    long long outcome[5] = {};
    bool mounted = in_own_mount("tmpfs", "small", spliced ? "size=1m" : "size=400k", outcome, [&](long long(&made)[5]) {
        make_file(spliced ? "in" : "small/in", bytes);
        make_file("small/out", "old|");
        output = open_output_at(out);
        source = CreateFileA(in.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        made[0] = copy_in_kernel(source, output);
        char piece[4096];
        DWORD count = 0;
        DWORD written = 0;
        BOOL more = ReadFile(source, piece, sizeof piece, &count, nullptr);
        made[1] = more != FALSE && count > 0 ? 1 : 0;
        for (int attempt = 0; attempt < 64; ++attempt)
            made[2] += WriteFile(output, piece, count, &written, nullptr) != FALSE ? 1 : 0;
        made[3] = CloseHandle(output);
        std::string kept = contents_of(out);
        made[4] = kept == ("old|" + bytes).substr(0, kept.size()) ? static_cast<long long>(kept.size()) : -1;
        CloseHandle(source);
    });
    if (!mounted)
        GTEST_SKIP() << "no tmpfs could be mounted here";
    EXPECT_GT(outcome[0], 0) << "the kernel copy moved nothing";
    EXPECT_LT(outcome[0], static_cast<long long>(bytes.size())) << "the file system did not fill up";
    EXPECT_EQ(outcome[4], 4 + outcome[0]) << "the file holds exactly the old bytes and the bytes the copy gave";
    EXPECT_EQ(outcome[1], 1) << "the reads found nothing after the bytes moved";
    EXPECT_LT(outcome[2], 64) << "every write succeeded on a full file system";
    EXPECT_EQ(outcome[3], FALSE) << "the close succeeded";
}

struct lost_case {
    const char *name;
    rlim_t limit; // the largest file the process may write: where the output stops taking bytes
};

void PrintTo(const lost_case &c, std::ostream *out) {
    *out << c.name;
}

class kernel_copy_losses : public kernel_copy_test, public testing::WithParamInterface<lost_case> {};

// A splice takes a pipe's worth of the source at a time. When the output stops taking them and the
// source cannot be put back after the last byte it took, the bytes still in the pipe are lost: the
// output fails then, so that no byte is ever written after that gap, even once it takes bytes again.
TEST_P(kernel_copy_losses, an_output_stopped_in_a_splice_whose_source_cannot_be_put_back_takes_nothing_more) {
    if (under_qemu())
        GTEST_SKIP() << NO_SECCOMP_UNDER_QEMU;
    const rlim_t limit_size = GetParam().limit;
    std::string bytes = numbered_bytes(SPLICED_SOURCE);
    make_files(bytes, "old|");
    pid_t child = fork();
    if (child == 0) {
        rlimit limit{limit_size, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || !refuse_seeks() || !open_files())
            _exit(2);
        int outcome = 0;
        if (copy_in_kernel(source, output) != static_cast<LONGLONG>(limit_size - 4))
            outcome |= 4;
        limit.rlim_cur = RLIM_INFINITY; // from here on the system would take every byte
        setrlimit(RLIMIT_FSIZE, &limit);
        copy_by_reads(source, output);
        DWORD written = 0;
        if (WriteFile(output, "tail", 4, &written, nullptr) != FALSE)
            outcome |= 8;
        CloseHandle(source);
        if (CloseHandle(output) != FALSE)
            outcome |= 16;
        _exit(outcome);
    }
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "the child could not limit the output, refuse lseek or open the files";
    EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "the kernel copy did not stop where the output did";
    EXPECT_EQ(WEXITSTATUS(status) & 8, 0) << "a write after the lost bytes succeeded";
    EXPECT_EQ(WEXITSTATUS(status) & 16, 0) << "the close succeeded";
    std::string kept = contents_of(path("out"));
    EXPECT_EQ(kept.size(), limit_size) << "the bytes the output took, and nothing after them";
    EXPECT_TRUE(kept == ("old|" + bytes).substr(0, limit_size));
}

// Where the output stops, for the splice's pipe of 1 MiB.
INSTANTIATE_TEST_SUITE_P(table, kernel_copy_losses,
                         testing::Values(lost_case{"within_the_first_pipe", 100000},
                                         lost_case{"at_the_end_of_a_pipe", 4 + (rlim_t{1} << 20)},
                                         lost_case{"within_a_later_pipe", (rlim_t{3} << 19) + 3}),
                         [](const testing::TestParamInfo<lost_case> &info) { return info.param.name; });

} // namespace
