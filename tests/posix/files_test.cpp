// The POSIX layer's files: what opens, read-ahead and write-behind, failed writes, and the positions that
// Windows gives.
#include "fixture.h"
#include "posix/files.h"
#include "posix/io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST_F(posix_test, an_output_is_created_with_the_default_mode_and_never_truncated) {
    make_file("kept", "abc");
    mode_t old_mask = umask(027);
    HANDLE created = open_output("new");
    umask(old_mask);
    ASSERT_NE(created, INVALID_HANDLE_VALUE);
    CloseHandle(created);
    struct stat status {};
    ASSERT_EQ(stat(path("new").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);

    HANDLE kept = open_output("kept");
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    LARGE_INTEGER end;
    ASSERT_EQ(SetFilePointerEx(kept, zero, &end, FILE_END), TRUE);
    EXPECT_EQ(end.QuadPart, 3);
    CloseHandle(kept);
}

TEST_F(posix_test, directories_devices_and_missing_files_do_not_open_as_sources) {
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    EXPECT_EQ(open_source("dir"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_output("dir"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_source("missing"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileA("/dev/zero", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
}

// A handle opened for writing alone refuses reads, as Windows' does: its descriptor is opened for
// writing alone.
TEST_F(posix_test, a_handle_opened_for_writing_alone_refuses_reads) {
    make_file("f", "abc");
    HANDLE output = CreateFileA(path("f").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    char piece[16];
    DWORD count = 7;
    EXPECT_EQ(ReadFile(output, piece, sizeof piece, &count, nullptr), FALSE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(CloseHandle(output), TRUE);
}

// Where the process has no standard input, an open takes descriptor 0 as any other: it is a success,
// whatever errno an earlier call left, and the close gives it back.
TEST_F(posix_test, an_open_that_gets_descriptor_0_keeps_it_and_its_close_gives_it_back) {
    make_file("in", "bytes");
    pid_t child = fork();
    if (child == 0) {
        close(STDIN_FILENO);
        errno = EAGAIN; // as a write that waited for a non-blocking standard output leaves it
        HANDLE source = open_source("in");
        int outcome = source == INVALID_HANDLE_VALUE ? 1 : 0;
        if (outcome == 0 && read_to_end(source) != "bytes")
            outcome |= 2;
        if (outcome == 0 && CloseHandle(source) == FALSE)
            outcome |= 4;
        if (lowest_free_descriptor() != STDIN_FILENO)
            outcome |= 8;
        _exit(outcome);
    }
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the open failed";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the source's bytes were not read";
    EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "the close failed";
    EXPECT_EQ(WEXITSTATUS(status) & 8, 0) << "descriptor 0 stayed open after the close: the open leaked it";
}

TEST_F(posix_test, a_fifo_without_a_writer_opens_at_once_and_reads_as_empty) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    HANDLE fifo = open_source("fifo");
    ASSERT_NE(fifo, INVALID_HANDLE_VALUE);
    char byte;
    DWORD got = 1;
    ReadFile(fifo, &byte, 1, &got, nullptr);
    EXPECT_EQ(got, 0u);
    CloseHandle(fifo);
}

// A FIFO is not read ahead: a short read is what its writer has written so far, not its end.
TEST_F(posix_test, a_fifo_is_asked_again_at_each_read_until_its_writer_closes) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    int writer = open(path("fifo").c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    HANDLE fifo = open_source("fifo");
    ASSERT_NE(fifo, INVALID_HANDLE_VALUE);
    char piece[4096];
    DWORD got = 0;
    for (const std::string &written : {std::string("first"), std::string("then more")}) {
        ASSERT_EQ(write(writer, written.data(), written.size()), static_cast<ssize_t>(written.size()));
        EXPECT_EQ(ReadFile(fifo, piece, sizeof piece, &got, nullptr), TRUE);
        EXPECT_EQ(std::string(piece, got), written);
    }
    close(writer);
    EXPECT_EQ(ReadFile(fifo, piece, sizeof piece, &got, nullptr), TRUE);
    EXPECT_EQ(got, 0u);
    CloseHandle(fifo);
}

// An output on a FIFO opens for writing alone, and only with a reader there: opened for reading too
// it would be its own reader, and a write would wait for ever once the pipe is full.
TEST_F(posix_test, a_fifo_opens_as_an_output_only_with_a_reader_and_stays_a_fifo) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    HANDLE without_reader = open_output("fifo");
    EXPECT_EQ(without_reader, INVALID_HANDLE_VALUE) << "no reader: no wait, and no output";
    CloseHandle(without_reader); // else a writer left open keeps the reader below from its end
    HANDLE reader = open_source("fifo");
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    HANDLE output = open_output("fifo"); // moved to its end as the output stream does, which must not fail
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    EXPECT_EQ(SetFilePointerEx(output, zero, nullptr, FILE_END), TRUE) << "its end is where its reader reads";
    DWORD written = 0;
    EXPECT_EQ(WriteFile(output, "abc", 3, &written, nullptr), TRUE);
    EXPECT_EQ(CloseHandle(output), TRUE);
    EXPECT_EQ(read_to_end(reader), "abc") << "the reader sees the end once the only writer has gone";
    CloseHandle(reader);
    struct stat status {};
    ASSERT_EQ(lstat(path("fifo").c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

// A reader that takes its time gets every byte: the output's writes wait for it.
TEST_F(posix_test, an_output_on_a_pipe_waits_for_a_slow_reader_and_drops_nothing) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    HANDLE output = open_output("fifo");
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);
    std::string got;
    std::thread slow([&] {
        char piece[16384];
        ssize_t count;
        while ((count = read(reader, piece, sizeof piece)) > 0) {
            got.append(piece, static_cast<std::size_t>(count));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::string bytes = numbered_bytes(300001);
    bool all_written = true;
    for (std::size_t done = 0; done < bytes.size(); done += 4096) {
        auto size = static_cast<DWORD>(std::min<std::size_t>(4096, bytes.size() - done));
        DWORD written = 0;
        all_written =
            all_written && WriteFile(output, bytes.data() + done, size, &written, nullptr) == TRUE && written == size;
    }
    EXPECT_EQ(CloseHandle(output), TRUE);
    slow.join();
    close(reader);
    EXPECT_TRUE(all_written);
    EXPECT_TRUE(got == bytes) << got.size() << " bytes of " << bytes.size();
}

// Devices never conflict, with each other's opens or with another run: /dev/null takes every output.
TEST_F(posix_test, a_device_opens_as_an_output_beside_another_open_of_it) {
    HANDLE first = CreateFileA("/dev/null", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    HANDLE second = CreateFileA("/dev/null", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    EXPECT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    DWORD written = 0;
    EXPECT_EQ(SetFilePointerEx(second, zero, nullptr, FILE_END), TRUE);
    EXPECT_EQ(WriteFile(second, "abc", 3, &written, nullptr), TRUE);
    EXPECT_EQ(written, 3u);
    CloseHandle(first);
    CloseHandle(second);
}

// Where nothing has moved it, a handle is at 0, as on Windows; moved to the end, its writes go there.
TEST_F(posix_test, an_output_is_at_0_where_nothing_moved_it) {
    make_file("f", "abcdef");
    HANDLE output = CreateFileA(path("f").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    LARGE_INTEGER at;
    ASSERT_EQ(SetFilePointerEx(output, zero, &at, FILE_CURRENT), TRUE);
    EXPECT_EQ(at.QuadPart, 0);
    DWORD written = 0;
    ASSERT_EQ(WriteFile(output, "XY", 2, &written, nullptr), TRUE);
    ASSERT_EQ(SetFilePointerEx(output, zero, &at, FILE_END), TRUE);
    EXPECT_EQ(at.QuadPart, 6);
    ASSERT_EQ(WriteFile(output, "gh", 2, &written, nullptr), TRUE);
    EXPECT_EQ(CloseHandle(output), TRUE);
    EXPECT_EQ(contents_of(path("f")), "XYcdefgh");
}

// What another program does to an output while this one holds it: no lock of this layer stops it.
enum class meanwhile { appends, truncates };

struct meanwhile_case {
    const char *name;
    meanwhile done;
    std::size_t before; // bytes written through the handle before, and after
};

void PrintTo(const meanwhile_case &c, std::ostream *out) {
    *out << c.name;
}

class meanwhile_cases : public posix_test, public testing::WithParamInterface<meanwhile_case> {};

// Each of the output's system writes lands at the end that the file has when it is made: another
// program's appended line stays where it went, and a truncation leaves no hole of zeros.
TEST_P(meanwhile_cases, a_write_lands_at_the_end_that_the_file_has_then) {
    const meanwhile_case &c = GetParam();
    make_file("o", "old|");
    HANDLE output = open_output("o");
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    std::string first = numbered_bytes(c.before);
    std::string then(c.before, 'z');
    DWORD written = 0;
    ASSERT_EQ(WriteFile(output, first.data(), static_cast<DWORD>(first.size()), &written, nullptr), TRUE);
    // What the handle gathered reaches the file by the time another program looks: a read-back of the
    // handle needs its bytes written.
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    LARGE_INTEGER end;
    ASSERT_EQ(SetFilePointerEx(output, zero, &end, FILE_END), TRUE);
    EXPECT_EQ(end.QuadPart, static_cast<LONGLONG>(4 + c.before));
    std::string expected;
    int other = open(path("o").c_str(), O_WRONLY | O_APPEND | (c.done == meanwhile::truncates ? O_TRUNC : 0));
    ASSERT_GE(other, 0);
    if (c.done == meanwhile::appends) {
        ASSERT_EQ(write(other, "LINE\n", 5), 5);
        expected = "old|" + first + "LINE\n" + then;
    } else {
        expected = then;
    }
    close(other);
    ASSERT_EQ(WriteFile(output, then.data(), static_cast<DWORD>(then.size()), &written, nullptr), TRUE);
    EXPECT_EQ(CloseHandle(output), TRUE);
    std::string got = contents_of(path("o"));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

INSTANTIATE_TEST_SUITE_P(
    table, meanwhile_cases,
    testing::Values(meanwhile_case{"another_appends_between_gathered_writes", meanwhile::appends, 5000},
                    meanwhile_case{"another_appends_between_writes_of_more_than_a_system_call", meanwhile::appends,
                                   SYSTEM_CALL_SIZE + 1},
                    meanwhile_case{"another_truncates_between_gathered_writes", meanwhile::truncates, 5000},
                    meanwhile_case{"another_truncates_between_large_writes", meanwhile::truncates,
                                   SYSTEM_CALL_SIZE + 1}),
    [](const testing::TestParamInfo<meanwhile_case> &info) { return info.param.name; });

// A lease (Samba's oplocks, an NFS delegation) makes an open wait for its holder to let it go, as an
// oplock's break does on Windows; it is no reason to skip the file.
TEST_F(posix_test, an_open_that_meets_a_lease_waits_for_its_break) {
    make_file("leased", "leased bytes");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        sigset_t broken;
        sigemptyset(&broken);
        sigaddset(&broken, SIGIO);
        sigprocmask(SIG_BLOCK, &broken, nullptr);
        int file = open(path("leased").c_str(), O_RDWR);
        char answer = file >= 0 && fcntl(file, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
        if (write(ready[1], &answer, 1) != 1 || answer != 'y')
            _exit(1);
        int signal = 0;
        sigwait(&broken, &signal); // the open has asked for the break
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        _exit(fcntl(file, F_SETLEASE, F_UNLCK) == 0 ? 0 : 2);
    }
    close(ready[1]);
    char answer = 'n';
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    if (answer != 'y') {
        waitpid(holder, nullptr, 0);
        GTEST_SKIP() << "this process may not take a lease on a file of the temporary folder";
    }
    auto started = std::chrono::steady_clock::now();
    HANDLE source = open_source("leased");
    auto waited = std::chrono::steady_clock::now() - started;
    int status = -1;
    waitpid(holder, &status, 0);
    ASSERT_NE(source, INVALID_HANDLE_VALUE) << "skipped at once";
    EXPECT_EQ(read_to_end(source), "leased bytes");
    CloseHandle(source);
    EXPECT_GE(waited, std::chrono::milliseconds(250)) << "opened before the holder let the lease go";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder's lease was not broken";
}

TEST_F(posix_test, positions_past_4_gib_are_reported_whole) {
    make_file("sparse");
    ASSERT_EQ(truncate(path("sparse").c_str(), (5LL << 30) + 7), 0);
    HANDLE file = open_output("sparse");
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    LARGE_INTEGER end;
    ASSERT_EQ(SetFilePointerEx(file, zero, &end, FILE_END), TRUE);
    EXPECT_EQ(end.QuadPart, (5LL << 30) + 7);
    CloseHandle(file);
}

TEST_F(posix_test, an_output_counts_its_gathered_bytes_and_holds_them_all_once_closed) {
    make_file("out", "abc");
    std::string bytes = numbered_bytes(3 * 4096 + 5);
    HANDLE output = open_output("out");
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    for (std::size_t done = 0; done < bytes.size(); done += 4096) {
        DWORD size = static_cast<DWORD>(std::min<std::size_t>(4096, bytes.size() - done));
        DWORD written = 0;
        ASSERT_EQ(WriteFile(output, bytes.data() + done, size, &written, nullptr), TRUE);
        EXPECT_EQ(written, size);
    }
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    LARGE_INTEGER end;
    ASSERT_EQ(SetFilePointerEx(output, zero, &end, FILE_END), TRUE);
    EXPECT_EQ(end.QuadPart, static_cast<LONGLONG>(3 + bytes.size())) << "the end counts the bytes not yet written";
    EXPECT_EQ(CloseHandle(output), TRUE);
    EXPECT_EQ(contents_of(path("out")), "abc" + bytes);
}

TEST_F(posix_test, a_source_read_in_small_pieces_gives_every_byte_once_then_nothing) {
    for (std::size_t size : {std::size_t{0}, std::size_t{4000}, std::size_t{131072}, std::size_t{300001}}) {
        std::string bytes = numbered_bytes(size);
        make_file("in", bytes);
        HANDLE source = open_source("in");
        ASSERT_NE(source, INVALID_HANDLE_VALUE);
        std::string got;
        char piece[4096];
        DWORD count = 0;
        while (ReadFile(source, piece, sizeof piece, &count, nullptr) != FALSE && count != 0)
            got.append(piece, count);
        EXPECT_EQ(ReadFile(source, piece, sizeof piece, &count, nullptr), TRUE);
        EXPECT_EQ(count, 0u) << "the end stays the end";
        CloseHandle(source);
        EXPECT_EQ(got, bytes) << size << " bytes";
    }
}

// Pieces of SYSTEM_CALL_SIZE and more are read straight into the caller's buffer, after what the
// read-ahead still holds: a full read is not the end, a short one is.
TEST_F(posix_test, a_source_read_in_pieces_of_a_system_call_and_more_gives_every_byte_once_then_nothing) {
    for (std::size_t size : {std::size_t{0}, SYSTEM_CALL_SIZE, SYSTEM_CALL_SIZE + 1, std::size_t{300001}}) {
        for (std::size_t piece : {SYSTEM_CALL_SIZE, SYSTEM_CALL_SIZE + 1, 3 * SYSTEM_CALL_SIZE}) {
            for (bool small_first : {false, true}) {
                SCOPED_TRACE(std::to_string(size) + " bytes in pieces of " + std::to_string(piece) +
                             (small_first ? ", after one of 4096" : ""));
                std::string bytes = numbered_bytes(size);
                make_file("in", bytes);
                HANDLE source = open_source("in");
                ASSERT_NE(source, INVALID_HANDLE_VALUE);
                std::string buffer(piece, '\0');
                std::string got;
                DWORD count = 0;
                if (small_first && ReadFile(source, buffer.data(), 4096, &count, nullptr) != FALSE)
                    got.append(buffer.data(), count);
                while (ReadFile(source, buffer.data(), static_cast<DWORD>(piece), &count, nullptr) != FALSE &&
                       count != 0)
                    got.append(buffer.data(), count);
                EXPECT_EQ(got.size(), bytes.size());
                EXPECT_TRUE(got == bytes);
                EXPECT_EQ(ReadFile(source, buffer.data(), static_cast<DWORD>(piece), &count, nullptr), TRUE);
                EXPECT_EQ(count, 0u) << "the end stays the end";
                LARGE_INTEGER zero;
                zero.QuadPart = 0;
                LARGE_INTEGER at;
                ASSERT_EQ(SetFilePointerEx(source, zero, &at, FILE_CURRENT), TRUE);
                EXPECT_EQ(at.QuadPart, static_cast<LONGLONG>(size)) << "the position is after every byte";
                CloseHandle(source);
            }
        }
    }
}

// A read of SYSTEM_CALL_SIZE or more goes straight into the caller's buffer, with no copy through the
// read-ahead's; a smaller one fills the read-ahead.
TEST_F(posix_test, a_read_of_a_system_call_or_more_goes_straight_into_the_callers_buffer) {
    for (std::size_t piece : {SYSTEM_CALL_SIZE - 1, SYSTEM_CALL_SIZE, SYSTEM_CALL_SIZE + 1}) {
        std::string bytes = numbered_bytes(300001);
        make_file("in", bytes);
        HANDLE source = open_source("in");
        ASSERT_NE(source, INVALID_HANDLE_VALUE);
        std::string buffer(piece, '\0');
        DWORD count = 0;
        last_read_into = nullptr;
        ASSERT_EQ(ReadFile(source, buffer.data(), static_cast<DWORD>(piece), &count, nullptr), TRUE);
        EXPECT_EQ(count, piece);
        EXPECT_TRUE(buffer == bytes.substr(0, piece));
        EXPECT_EQ(last_read_into == buffer.data(), piece >= SYSTEM_CALL_SIZE) << piece << " bytes asked";
        CloseHandle(source);
    }
}

struct end_case {
    const char *what;
    std::size_t size;      // of the file
    std::size_t most;      // the most one system read gives, as some file systems do; 0: all asked
    std::size_t grown;     // bytes added after the open
    std::size_t shrunk_to; // when not 0, the file is cut to this size after the open
    std::size_t reads;     // system reads, the one that gives 0 included where one is needed
};

void PrintTo(const end_case &c, std::ostream *out) {
    *out << c.what;
}

class end_cases : public posix_test, public testing::WithParamInterface<end_case> {};

// A read short of what it asked for ends a regular file only once the position has reached the size
// the open found: there it saves the read that gives 0, anywhere else the file is read on.
TEST_P(end_cases, a_file_read_ahead_ends_at_a_read_of_nothing_or_a_short_one_at_its_size) {
    const end_case &c = GetParam();
    std::string bytes = numbered_bytes(c.size + c.grown);
    make_file("in", bytes.substr(0, c.size));
    HANDLE source = open_source("in");
    ASSERT_NE(source, INVALID_HANDLE_VALUE);
    if (c.grown > 0) {
        int writer = open(path("in").c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(write(writer, bytes.data() + c.size, c.grown), static_cast<ssize_t>(c.grown));
        close(writer);
    }
    if (c.shrunk_to > 0) {
        ASSERT_EQ(truncate(path("in").c_str(), static_cast<off_t>(c.shrunk_to)), 0);
        bytes.resize(c.shrunk_to);
    }
    read_size_most = c.most;
    reads_made = 0;
    std::string got = read_to_end(source);
    std::size_t reads = reads_made;
    char piece[4096];
    DWORD count = 0;
    EXPECT_EQ(ReadFile(source, piece, sizeof piece, &count, nullptr), TRUE);
    EXPECT_EQ(count, 0u) << "the end stays the end";
    EXPECT_EQ(reads_made, reads) << "the end is not asked again";
    read_size_most = 0;
    CloseHandle(source);
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes);
    EXPECT_EQ(reads, c.reads) << "system reads";
}

constexpr std::size_t CALL = SYSTEM_CALL_SIZE;

INSTANTIATE_TEST_SUITE_P(table, end_cases,
                         testing::Values(end_case{"empty", 0, 0, 0, 0, 1}, end_case{"one_byte", 1, 0, 0, 0, 1},
                                         end_case{"below_one_call", 4000, 0, 0, 0, 1},
                                         end_case{"one_whole_call", CALL, 0, 0, 0, 2},
                                         end_case{"one_call_and_a_byte", CALL + 1, 0, 0, 0, 2},
                                         end_case{"several_calls", 300001, 0, 0, 0, 3},
                                         end_case{"short_reads_before_the_size", 4000, 1000, 0, 0, 4},
                                         end_case{"short_reads_of_several_calls", 300001, 65536, 0, 0, 5},
                                         end_case{"grown_after_the_open", 4000, 0, 100, 0, 1},
                                         end_case{"grown_by_a_call_after_the_open", 4000, 0, CALL, 0, 2},
                                         end_case{"shrunk_after_the_open", 300001, 0, 0, 5000, 2}),
                         [](const testing::TestParamInfo<end_case> &info) { return info.param.what; });

// On a file system whose sizes may not be true, a short read at the size the open found is no end:
// only a read of nothing is. An overlay of the test's folder stands for one here (what lies under an
// overlay cannot be told from above), mounted in a child's mount namespace of its own.
TEST_F(posix_test, on_a_file_system_whose_sizes_may_not_be_true_only_a_read_of_nothing_ends_a_file) {
    if (geteuid() != 0)
        GTEST_SKIP() << "an overlay needs root";
    std::string options = make_overlay_folders();
    std::string bytes = numbered_bytes(4000);
    make_file("lower/in", bytes);
    std::size_t counts[2] = {};
    bool mounted = in_own_mount("overlay", "merged", options, counts, [&](std::size_t(&made)[2]) {
        HANDLE source = open_source("merged/in");
        read_size_most = 1000;
        reads_made = 0;
        std::string got = read_to_end(source);
        made[0] = reads_made;
        made[1] = got == bytes ? 1u : 0u;
    });
    if (!mounted)
        GTEST_SKIP() << "no overlay could be mounted here";
    EXPECT_EQ(counts[1], 1u) << "every byte, once";
    EXPECT_EQ(counts[0], 5u) << "four short reads, then the read of nothing that ends the file";
}

// A pipe's reads wait for its writer, however slow, and it ends when the writer closes it.
TEST_F(posix_test, a_pipe_that_fills_slowly_is_read_until_its_writer_closes_it) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::string bytes = numbered_bytes(5 * 4096 + 17);
    std::thread writer([&] {
        for (std::size_t done = 0; done < bytes.size(); done += 3000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::size_t size = std::min<std::size_t>(3000, bytes.size() - done);
            EXPECT_EQ(write(ends[1], bytes.data() + done, size), static_cast<ssize_t>(size));
        }
        close(ends[1]);
    });
    // By its name, as a user gives /dev/stdin or a shell's <(...).
    std::string name = "/proc/self/fd/" + std::to_string(ends[0]);
    HANDLE source = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    close(ends[0]);
    ASSERT_NE(source, INVALID_HANDLE_VALUE);
    std::string got = read_to_end(source);
    writer.join();
    CloseHandle(source);
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes);
}

struct size_limit_case {
    const char *what;
    long limit;         // the largest file the process may write
    std::size_t writes; // WriteFile calls of 4096 bytes each
};

void PrintTo(const size_limit_case &c, std::ostream *out) {
    *out << c.what;
}

class size_limit_cases : public posix_test, public testing::WithParamInterface<size_limit_case> {};

// What a child process saw while writing against a file-size limit.
struct size_limit_outcome {
    long first_failure; // index of the first failed WriteFile, or -1
    bool later_failed;  // every WriteFile after it failed too, once the limit was lifted
    BOOL closed;
};

TEST_P(size_limit_cases, a_failed_system_write_fails_the_handle_and_the_file_keeps_what_the_system_took) {
    const size_limit_case &c = GetParam();
    std::string bytes = numbered_bytes(c.writes * 4096);
    std::string name = path("out");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    if (child == 0) {
        rlimit limit{static_cast<rlim_t>(c.limit), RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &limit);
        HANDLE output = open_output_at(name);
        size_limit_outcome outcome{-1, true, FALSE};
        for (std::size_t index = 0; index < c.writes; ++index) {
            DWORD written = 0;
            BOOL wrote = WriteFile(output, bytes.data() + index * 4096, 4096, &written, nullptr);
            if (outcome.first_failure >= 0 && wrote != FALSE)
                outcome.later_failed = false;
            if (outcome.first_failure < 0 && wrote == FALSE) {
                outcome.first_failure = static_cast<long>(index);
                limit.rlim_cur = RLIM_INFINITY; // from here on the system would take every byte
                setrlimit(RLIMIT_FSIZE, &limit);
            }
        }
        outcome.closed = CloseHandle(output);
        _exit(write(report[1], &outcome, sizeof outcome) == sizeof outcome ? 0 : 1);
    }
    close(report[1]);
    size_limit_outcome outcome{};
    ASSERT_EQ(read(report[0], &outcome, sizeof outcome), static_cast<ssize_t>(sizeof outcome));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);

    auto kept = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(c.limit));
    EXPECT_EQ(contents_of(name), bytes.substr(0, kept)) << "exactly the bytes the system took";
    if (kept == bytes.size()) {
        EXPECT_EQ(outcome.first_failure, -1);
        EXPECT_EQ(outcome.closed, TRUE);
    } else {
        EXPECT_TRUE(outcome.later_failed) << "nothing more goes through a failed handle";
        EXPECT_EQ(outcome.closed, FALSE) << "the close reports the failure too";
    }
}

INSTANTIATE_TEST_SUITE_P(table, size_limit_cases,
                         testing::Values(size_limit_case{"everything fits", 1L << 20, 40},
                                         size_limit_case{"the limit falls in the bytes written at close", 10000, 3},
                                         size_limit_case{"the limit falls in a write", 200000, 100},
                                         size_limit_case{"the limit falls between two writes", 131072, 64}));

struct failed_write_case {
    const char *name;
    std::vector<std::size_t> writes; // the sizes of the WriteFile calls; the last meets the limit
    long limit;
};

void PrintTo(const failed_write_case &c, std::ostream *out) {
    *out << c.name;
}

class failed_write_cases : public posix_test, public testing::WithParamInterface<failed_write_case> {};

// Once a system write of the handle has failed, every later WriteFile fails and the close too, whatever
// their sizes: a write of more than SYSTEM_CALL_SIZE, which goes straight to the file, and a small
// one that the bytes still pending after a failed flush leave room for.
TEST_P(failed_write_cases, every_write_after_a_failed_system_write_fails_and_the_close_too) {
    const failed_write_case &c = GetParam();
    std::size_t total = 0;
    for (std::size_t size : c.writes)
        total += size;
    std::string bytes = numbered_bytes(total);
    std::string name = path("out");
    make_file("out", "old|");
    pid_t child = fork();
    if (child == 0) {
        rlimit limit{static_cast<rlim_t>(c.limit), RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &limit);
        HANDLE output = open_output_at(name);
        DWORD written = 0;
        int outcome = 0;
        std::size_t done = 0;
        for (std::size_t index = 0; index < c.writes.size(); ++index) {
            bool wrote =
                WriteFile(output, bytes.data() + done, static_cast<DWORD>(c.writes[index]), &written, nullptr) != FALSE;
            if (wrote != (index + 1 < c.writes.size()))
                outcome |= 1;
            done += c.writes[index];
        }
        limit.rlim_cur = RLIM_INFINITY; // from here on the system would take every byte
        setrlimit(RLIMIT_FSIZE, &limit);
        if (WriteFile(output, "tail", 4, &written, nullptr) != FALSE)
            outcome |= 2;
        if (CloseHandle(output) != FALSE)
            outcome |= 4;
        _exit(outcome);
    }
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "a write before the limit failed, or the one that meets it succeeded";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "a later write succeeded";
    EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "the close succeeded";
    EXPECT_TRUE(contents_of(name) == ("old|" + bytes).substr(0, static_cast<std::size_t>(c.limit)))
        << "exactly the bytes the system took";
}

INSTANTIATE_TEST_SUITE_P(table, failed_write_cases,
                         testing::Values(failed_write_case{"a_write_of_more_than_a_system_call", {300001}, 200000},
                                         failed_write_case{
                                             "a_flush_that_leaves_room_for_a_small_write", {130000, 4096}, 1000}),
                         [](const testing::TestParamInfo<failed_write_case> &info) { return info.param.name; });

// A move to the end of an output written behind writes out what it gathered, so that the end it
// gives counts those bytes: when they cannot be written, the move fails, and so do the next and the close.
TEST_F(posix_test, a_move_to_the_end_fails_when_the_gathered_bytes_cannot_be_written) {
    make_file("out", "old|");
    std::string name = path("out");
    pid_t child = fork();
    if (child == 0) {
        rlimit limit{1000, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &limit);
        HANDLE output = open_output_at(name);
        std::string bytes = numbered_bytes(5000);
        DWORD written = 0;
        int outcome = WriteFile(output, bytes.data(), 5000, &written, nullptr) != FALSE ? 0 : 1; // gathered
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        LARGE_INTEGER end;
        end.QuadPart = -1;
        if (SetFilePointerEx(output, zero, &end, FILE_END) != FALSE)
            outcome |= 2;
        if (SetFilePointerEx(output, zero, &end, FILE_CURRENT) != FALSE)
            outcome |= 4;
        if (CloseHandle(output) != FALSE)
            outcome |= 8;
        _exit(outcome);
    }
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the gathering write failed";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the move to the end succeeded";
    EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "the next move succeeded";
    EXPECT_EQ(WEXITSTATUS(status) & 8, 0) << "the close succeeded";
    EXPECT_TRUE(contents_of(name) == ("old|" + numbered_bytes(5000)).substr(0, 1000)) << "the bytes the system took";
}

constexpr DWORD NO_MOVE = 0xffffffff;

struct position_case {
    const char *name;
    bool output;       // a handle written behind (an output), else one read ahead (a source)
    std::size_t first; // bytes read from it, or written to it, before anything else
    DWORD method;      // how it is then moved by distance, or NO_MOVE
    LONGLONG distance;
    const char *written; // then written through it, or null; a source refuses, as a handle for reading does
};

void PrintTo(const position_case &c, std::ostream *out) {
    *out << c.name;
}

class buffered_positions : public posix_test, public testing::WithParamInterface<position_case> {};

// Once a call needs the descriptor itself, the handle's buffering stops with the position where
// Windows would have it: after the bytes handed out or written, not after those read ahead.
TEST_P(buffered_positions, the_next_read_and_the_file_are_what_windows_gives) {
    const position_case &c = GetParam();
    std::string file = c.output ? std::string("abc") : numbered_bytes(BIG_SOURCE);
    make_file("f", file);
    HANDLE handle = c.output ? open_output("f") : open_source("f");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    LONGLONG position = 0;
    LARGE_INTEGER distance;
    LARGE_INTEGER reached;
    char piece[4096];
    DWORD count = 0;
    if (c.output) {
        distance.QuadPart = 0;
        ASSERT_EQ(SetFilePointerEx(handle, distance, &reached, FILE_END), TRUE); // as the output stream does
        std::string bytes = numbered_bytes(c.first);
        for (std::size_t done = 0; done < bytes.size(); done += 4096) {
            auto size = static_cast<DWORD>(std::min<std::size_t>(4096, bytes.size() - done));
            ASSERT_EQ(WriteFile(handle, bytes.data() + done, size, &count, nullptr), TRUE);
        }
        file += bytes;
        position = static_cast<LONGLONG>(file.size());
    } else {
        for (std::size_t left = c.first; left > 0; left -= count) {
            ASSERT_EQ(ReadFile(handle, piece, static_cast<DWORD>(std::min<std::size_t>(4096, left)), &count, nullptr),
                      TRUE);
            ASSERT_NE(count, 0u);
        }
        position = static_cast<LONGLONG>(c.first);
    }
    if (c.method != NO_MOVE) {
        distance.QuadPart = c.distance;
        LONGLONG base = c.method == FILE_BEGIN ? 0 : c.method == FILE_CURRENT ? position : LONGLONG(file.size());
        ASSERT_EQ(SetFilePointerEx(handle, distance, &reached, c.method), TRUE);
        position = base + c.distance;
        EXPECT_EQ(reached.QuadPart, position) << "the position reported";
    }
    if (c.written != nullptr) {
        std::size_t size = std::strlen(c.written);
        EXPECT_EQ(WriteFile(handle, c.written, static_cast<DWORD>(size), &count, nullptr), c.output ? TRUE : FALSE);
        if (c.output) {
            file.replace(static_cast<std::size_t>(position), size, c.written);
            position += static_cast<LONGLONG>(size);
        }
    }
    ASSERT_EQ(ReadFile(handle, piece, sizeof piece, &count, nullptr), TRUE);
    EXPECT_EQ(std::string(piece, count), file.substr(std::min(static_cast<std::size_t>(position), file.size()), 4096))
        << "the next read";
    EXPECT_EQ(CloseHandle(handle), TRUE);
    EXPECT_EQ(contents_of(path("f")), file) << "the file's bytes";
}

INSTANTIATE_TEST_SUITE_P(
    table, buffered_positions,
    testing::Values(position_case{"a_source_asked_where_it_is", false, 5000, FILE_CURRENT, 0, nullptr},
                    position_case{"a_source_moved_on", false, 5000, FILE_CURRENT, 100, nullptr},
                    position_case{"a_source_moved_back", false, 5000, FILE_CURRENT, -4999, nullptr},
                    position_case{"a_source_moved_from_its_start", false, 5000, FILE_BEGIN, 7, nullptr},
                    position_case{"a_source_moved_from_its_end", false, 5000, FILE_END, -10, nullptr},
                    position_case{"a_source_past_its_first_read_ahead", false, 140000, FILE_CURRENT, 0, nullptr},
                    position_case{"a_source_not_read_yet", false, 0, FILE_CURRENT, 3, nullptr},
                    position_case{"a_source_read_to_its_end", false, BIG_SOURCE, FILE_CURRENT, 0, nullptr},
                    position_case{"a_source_written_through", false, 5000, NO_MOVE, 0, "xyz"},
                    position_case{"an_output_read_after_writes", true, 5000, NO_MOVE, 0, nullptr},
                    position_case{"an_output_moved_to_its_start", true, 5000, FILE_BEGIN, 0, nullptr},
                    position_case{"an_output_moved_back_and_written_over", true, 140000, FILE_CURRENT, -9000, "XY"}),
    [](const testing::TestParamInfo<position_case> &info) { return info.param.name; });

enum class after_close { read, write, move, close_again };

struct closed_standard_case {
    const char *name;
    DWORD which;    // the standard handle
    int descriptor; // the descriptor it held
    after_close then;
};

void PrintTo(const closed_standard_case &c, std::ostream *out) {
    *out << c.name;
}

class closed_standard_handles : public posix_test, public testing::WithParamInterface<closed_standard_case> {};

// A closed standard handle keeps nothing of its descriptor: once another file has taken that number,
// no read, write, move or second close through the handle reaches that file.
TEST_P(closed_standard_handles, a_closed_standard_handle_never_reaches_the_file_that_took_its_number) {
    const closed_standard_case &c = GetParam();
    make_file("taken", "taken|");
    const std::string name = path("taken");
    pid_t child = fork();
    if (child == 0) {
        HANDLE standard = GetStdHandle(c.which);
        CloseHandle(standard); // fails only where the descriptor was closed already
        int file = open(name.c_str(), O_RDWR);
        if (file < 0 || (file != c.descriptor && (dup2(file, c.descriptor) != c.descriptor || close(file) != 0)))
            _exit(100);
        char piece[16];
        DWORD count = 0;
        bool reached = false;
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        LARGE_INTEGER at;
        switch (c.then) {
        case after_close::read:
            reached = ReadFile(standard, piece, sizeof piece, &count, nullptr) != FALSE || count != 0;
            break;
        case after_close::write: reached = WriteFile(standard, "x", 1, &count, nullptr) != FALSE; break;
        case after_close::move: reached = SetFilePointerEx(standard, zero, &at, FILE_END) != FALSE; break;
        case after_close::close_again: reached = CloseHandle(standard) != FALSE; break;
        }
        const bool still_open = fcntl(c.descriptor, F_GETFD) >= 0;
        _exit((reached ? 1 : 0) | (still_open ? 0 : 2));
    }
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100) << "the child could not give the file descriptor " << c.descriptor;
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the call through the closed handle succeeded";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the call closed the file that took descriptor " << c.descriptor;
    EXPECT_EQ(contents_of(name), "taken|") << "the file that took the number is untouched";
}

INSTANTIATE_TEST_SUITE_P(
    table, closed_standard_handles,
    testing::Values(
        closed_standard_case{"standard_input_read", STD_INPUT_HANDLE, STDIN_FILENO, after_close::read},
        closed_standard_case{"standard_output_written", STD_OUTPUT_HANDLE, STDOUT_FILENO, after_close::write},
        closed_standard_case{"standard_error_written", STD_ERROR_HANDLE, STDERR_FILENO, after_close::write},
        closed_standard_case{"standard_output_moved", STD_OUTPUT_HANDLE, STDOUT_FILENO, after_close::move},
        closed_standard_case{"standard_input_closed_again", STD_INPUT_HANDLE, STDIN_FILENO, after_close::close_again},
        closed_standard_case{"standard_output_closed_again", STD_OUTPUT_HANDLE, STDOUT_FILENO,
                             after_close::close_again}),
    [](const testing::TestParamInfo<closed_standard_case> &info) { return info.param.name; });

} // namespace
