// The POSIX layer on the real system: wildcard matching, searches, sharing, removal, names and writes.
#include "platform.h"
#include "wildcard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct match_case {
    const char *mask;
    const char *name;
    bool matches;
};

void PrintTo(const match_case &c, std::ostream *out) {
    *out << "'" << c.mask << "' on '" << c.name << "'";
}

class wildcard_cases : public testing::TestWithParam<match_case> {};

TEST_P(wildcard_cases, match) {
    const match_case &c = GetParam();
    EXPECT_EQ(wildcard_match(c.mask, c.name), c.matches) << "mask '" << c.mask << "' name '" << c.name << "'";
}

INSTANTIATE_TEST_SUITE_P(
    table, wildcard_cases,
    testing::Values(
        match_case{"*", "anything", true}, match_case{"*", ".hidden", true}, match_case{"*.txt", "a.txt", true},
        match_case{"*.txt", ".txt", true}, match_case{"*.txt", "a.txt.bak", false}, match_case{"*.txt", "a.TXT", false},
        match_case{"a*b*c", "abc", true}, match_case{"a*b*c", "aXbYbZc", true}, match_case{"a*b*c", "aXbYc-", false},
        match_case{"*a*a", "banana", true}, match_case{"?", "a", true}, match_case{"?", "", false},
        match_case{"?", "ab", false}, match_case{"??", "a", false}, match_case{"a?c", "abc", true},
        match_case{"*.*", "noextension", true}, match_case{"*.*", ".", true}, match_case{"[ab]", "a", false},
        match_case{"[ab]", "[ab]", true}, match_case{"\\*", "\\x", true}, match_case{"**", "", true},
        match_case{"?", "\xc3\xa9", true},                                          // é is one character in UTF-8
        match_case{"??", "\xc3\xa9", false}, match_case{"?", "\xe2\x82\xac", true}, // €
        match_case{"?", "\xf0\x9f\x98\x80", true},                                  // a character outside the BMP
        match_case{"a?b",
                   "a\xc3\xa9"
                   "b",
                   true},
        match_case{"??", "\xc3\x28", true}, // not UTF-8: one byte each
        match_case{"?", "\xc3\x28", false}, match_case{"*?", "\xc3", true},
        match_case{"\xc3\xa9*", "\xc3\xa9t\xc3\xa9", true}, match_case{"*?t?", "\xc3\xa9t\xc3\xa9", true},
        // A byte of the mask may stop inside a character; the first '*' must still be
        // able to take the whole first character of U+0369 U+0369.
        match_case{"*\xcd*\xa9", "\xcd\xa9\xcd\xa9", true}, match_case{"*\xcd*\xa9?", "\xcd\xa9\xcd\xa9", true},
        match_case{"*\xcd*\xa9??", "\xcd\xa9\xcd\xa9", false}));

// A fresh directory that the test works in, removed afterwards.
class posix_test : public testing::Test {
  protected:
    std::string root;

    void SetUp() override {
        char name[] = "/tmp/append-posix-XXXXXX";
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
        return CreateFileA(path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    }
    HANDLE open_source(const std::string &name) const {
        return CreateFileA(path(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    }
};

using names = std::vector<std::string>;

TEST_F(posix_test, a_search_returns_its_matches_sorted_by_byte_value_with_directories_marked) {
    for (const char *name : {"b.txt", "B.txt", "a.txt", ".hidden.txt", "c.dat", "\xc3\xa9.txt"})
        make_file(name);
    ASSERT_EQ(mkdir(path("dir.txt").c_str(), 0755), 0);
    ASSERT_EQ(symlink("dir.txt", path("link.txt").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", path("dangling.txt").c_str()), 0);
    EXPECT_EQ(search(path("*.txt")), (names{".hidden.txt", "B.txt", "a.txt", "b.txt", "dangling.txt", "dir.txt/",
                                            "link.txt/", "\xc3\xa9.txt"}));
    EXPECT_EQ(search(path("*")).front(), "./") << "'*' lists . and .. too, as directories";
}

TEST_F(posix_test, a_relative_pattern_searches_the_current_directory) {
    make_file("z");
    make_file("y");
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(root.c_str()), 0);
    names found = search("?");
    names nested = search("./?");
    ASSERT_EQ(chdir(here), 0);
    EXPECT_EQ(found, (names{"./", "y", "z"})) << "'?' matches the one-character name '.'";
    EXPECT_EQ(nested, (names{"./", "y", "z"}));
}

TEST_F(posix_test, a_name_without_wildcards_is_looked_up_without_following_a_final_link) {
    make_file("plain");
    ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("dir", path("to-dir").c_str()), 0);
    EXPECT_EQ(search(path("plain")), (names{"plain"}));
    EXPECT_EQ(search(path("dangling")), (names{"dangling"}));
    EXPECT_EQ(search(path("to-dir")), (names{"to-dir/"}));
    EXPECT_EQ(search(path("dir")), (names{"dir/"}));
    EXPECT_EQ(search(path("missing")), names{});
    EXPECT_EQ(search(path("nodir/*")), names{});
    EXPECT_EQ(search(root + "/"), names{}) << "a pattern ending in a separator has no mask";
}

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

TEST_F(posix_test, delete_removes_a_link_never_its_target_nor_a_directory_nor_a_file_in_use) {
    make_file("target", "t");
    ASSERT_EQ(symlink("target", path("link").c_str()), 0);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    EXPECT_EQ(DeleteFileA(path("link").c_str()), TRUE);
    EXPECT_EQ(access(path("target").c_str(), F_OK), 0);
    EXPECT_EQ(DeleteFileA(path("dir").c_str()), FALSE);
    EXPECT_EQ(access(path("dir").c_str(), F_OK), 0);

    HANDLE held = open_output("target");
    EXPECT_EQ(DeleteFileA(path("target").c_str()), FALSE) << "held without sharing";
    CloseHandle(held);
    EXPECT_EQ(DeleteFileA(path("target").c_str()), TRUE);
    EXPECT_EQ(DeleteFileA(path("target").c_str()), FALSE);
}

TEST_F(posix_test, a_write_to_a_broken_pipe_fails_without_a_signal) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    int saved = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    DWORD written = 7;
    BOOL result = WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "x", 1, &written, nullptr);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(result, FALSE);
    EXPECT_EQ(written, 0u);
}

TEST_F(posix_test, a_non_blocking_standard_output_is_waited_on) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    int saved = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    std::string big(1 << 20, 'p');
    pid_t reader = fork();
    if (reader == 0) {
        close(STDOUT_FILENO);
        std::string got;
        char chunk[4096];
        ssize_t count;
        while ((count = read(ends[0], chunk, sizeof chunk)) > 0)
            got.append(chunk, static_cast<std::size_t>(count));
        _exit(got == big ? 0 : 1);
    }
    close(ends[0]);
    DWORD written = 0;
    BOOL result =
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), big.data(), static_cast<DWORD>(big.size()), &written, nullptr);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    int status = 0;
    waitpid(reader, &status, 0);
    EXPECT_EQ(result, TRUE);
    EXPECT_EQ(written, big.size());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader got every byte";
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

// Bytes that differ from one position to the next, so a lost or repeated piece shows.
std::string numbered_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t index = 0; index < size; ++index)
        bytes[index] = static_cast<char>((index * 7 + index / 251) & 0xff);
    return bytes;
}

std::string contents_of(const std::string &name) {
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
        HANDLE output = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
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

} // namespace
