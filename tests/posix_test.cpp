// The POSIX layer on the real system: wildcard matching, searches and their order, sharing, removal,
// names, writes, the kernel copy, descriptors, storage, buffered positions and the prefetch of cold trees.
#include "append.h"
#include "platform.h"
#include "posix.h"
#include "streams.h"
#include "wildcard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Set where the tests run under qemu-user (the cross builds): a few kernel features do not reach the
// program there, and the tests that need them say which.
bool under_qemu() {
    // Only the presence of the variable counts: getenv gives a non-null pointer even when the
    // value is empty, so setting it to nothing still turns the skips on.
    return std::getenv("APPEND_UNDER_QEMU") != nullptr;
}

// The skip text that prefetch_test::SetUp gives, which covers every test built on that fixture and
// on command_line_test below it.
constexpr const char *NO_NOWAIT_UNDER_QEMU =
    "qemu-user 7.2 refuses preadv2 with RWF_NOWAIT, so no read can tell a cold tree and nothing is warmed";

// Both strings are plain pointers that the case does not own, so they must outlive the run:
// literals do, and so do the long names kept at namespace scope. The mask comes first and the name
// second; swapping them still compiles.
struct match_case {
    const char *mask;
    const char *name;
    bool matches;
};

// googletest finds this through the argument's namespace, so it has to stay in the same one as
// match_case. Without it a failing case would be printed as raw bytes, which here are mostly
// pointers.
void PrintTo(const match_case &c, std::ostream *out) {
    *out << "'" << c.mask << "' on '" << c.name << "'";
}

// One suite serves three tables (table, utf8_edges and long_names). Each needs its own
// instantiation prefix, because the prefix is what keeps the names of their cases apart.
class wildcard_cases : public testing::TestWithParam<match_case> {};

TEST_P(wildcard_cases, match) {
    const match_case &c = GetParam();
    EXPECT_EQ(wildcard_match(c.mask, c.name), c.matches) << "mask '" << c.mask << "' name '" << c.name << "'";
}

// Brackets and backslashes are ordinary characters here: '[ab]' matches only itself, and '\*'
// takes '\x' because only the star is special. '*.*' also matches a name without a dot. In 'a*b*c'
// on 'aXbYbZc' the second star can take 'YbZ', so a 'b' met later must not end the match. The name
// for 'a?b' is written as two literals because a 'b' right after \xa9 would be read as one more
// hex digit.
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

// '?' against names at every edge of UTF-8: a valid name is matched by characters, an invalid one
// byte by byte, where '?' is one byte.
INSTANTIATE_TEST_SUITE_P(
    utf8_edges, wildcard_cases,
    testing::Values(
        // The first and last character of each length, and the edges of the surrogates.
        match_case{"?", "\xc2\x80", true}, match_case{"??", "\xc2\x80", false},                 // U+0080
        match_case{"?", "\xdf\xbf", true},                                                      // U+07FF
        match_case{"?", "\xe0\xa0\x80", true},                                                  // U+0800
        match_case{"?", "\xed\x9f\xbf", true},                                                  // U+D7FF
        match_case{"?", "\xee\x80\x80", true},                                                  // U+E000
        match_case{"?", "\xef\xbf\xbf", true},                                                  // U+FFFF
        match_case{"?", "\xf0\x90\x80\x80", true}, match_case{"??", "\xf0\x90\x80\x80", false}, // U+10000
        match_case{"?", "\xf4\x8f\xbf\xbf", true},                                              // U+10FFFF
        match_case{"?", "\xc3\xbf", true},                                                      // ÿ: BF ends it
        // Chinese (信息: a second byte of BF), Japanese, Greek and emoji names.
        match_case{"??", "\xe4\xbf\xa1\xe6\x81\xaf", true}, match_case{"?", "\xe4\xbf\xa1\xe6\x81\xaf", false},
        match_case{"*", "\xe4\xbf\xa1\xe6\x81\xaf", true}, match_case{"?", "\xe4\xbf\xa1", true},
        match_case{"???.txt", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", true},
        match_case{"??.txt", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", false},
        match_case{"???", "\xce\xb1\xce\xb2\xce\xb3", true}, match_case{"??", "\xce\xb1\xce\xb2\xce\xb3", false},
        match_case{"*\xce\xb3", "\xce\xb1\xce\xb2\xce\xb3", true},
        match_case{"??", "\xf0\x9f\x98\x80\xf0\x9f\x8e\x89", true},
        match_case{"?", "\xf0\x9f\x98\x80\xf0\x9f\x8e\x89", false},
        match_case{"*", "\xf0\x9f\x98\x80\xf0\x9f\x8e\x89", true},
        // Invalid: each is matched byte by byte.
        match_case{"??", "\xc0\x80", true}, match_case{"?", "\xc0\x80", false},                   // C0 lead
        match_case{"??", "\xc1\xbf", true}, match_case{"?", "\xc1\xbf", false},                   // C1 lead
        match_case{"????", "\xf5\x80\x80\x80", true}, match_case{"?", "\xf5\x80\x80\x80", false}, // F5 lead
        match_case{"??", "\xff\xbf", true}, match_case{"?", "\xff\xbf", false},                   // FF lead
        match_case{"???", "\xc3\xa9\x80", true}, match_case{"??", "\xc3\xa9\x80", false},         // a lone continuation
        match_case{"??", "\xe6\x97", true}, match_case{"?", "\xe6\x97", false}, // cut short at the end
        match_case{"????", "a\xf0\x9f\x98", true}, match_case{"??", "a\xf0\x9f\x98", false},
        match_case{"???", "\xe0\x9f\xbf", true}, match_case{"?", "\xe0\x9f\xbf", false},          // overlong after E0
        match_case{"????", "\xf0\x8f\xbf\xbf", true}, match_case{"?", "\xf0\x8f\xbf\xbf", false}, // overlong after F0
        match_case{"???", "\xed\xa0\x80", true}, match_case{"?", "\xed\xa0\x80", false},          // U+D800
        match_case{"???", "\xed\xbf\xbf", true}, match_case{"?", "\xed\xbf\xbf", false},          // U+DFFF
        match_case{"????", "\xf4\x90\x80\x80", true}, match_case{"?", "\xf4\x90\x80\x80", false}, // past U+10FFFF
        match_case{"???", "\xe4\xc0\x80", true}, match_case{"?", "\xe4\xc0\x80", false},   // a second byte past BF
        match_case{"???", "\xe4\xbf\xc0", true}, match_case{"?", "\xe4\xbf\xc0", false})); // a third byte past BF

// Names of MAX_PATH bytes and more, past the matcher's fixed storage: no directory entry is so long,
// but the matcher takes any name.
const std::string NAME_OF_MAX_PATH(MAX_PATH, 'n');
// One byte longer than MAX_PATH, with the only 'e' in last place. A matcher that cut the name at
// MAX_PATH would see nothing but 'n', so '*n' would match and 'n*e' would not, the opposite of
// what the table expects.
const std::string NAME_PAST_MAX_PATH = std::string(MAX_PATH, 'n') + "e";
const std::string NAME_OF_1000 = std::string(999, 'n') + "e";

// The cases keep the pointers that c_str() gives, so these names have to be constants that live as
// long as the program. A string built in place inside the table would be gone before the tests
// run.
INSTANTIATE_TEST_SUITE_P(long_names, wildcard_cases,
                         testing::Values(match_case{"*", NAME_OF_MAX_PATH.c_str(), true},
                                         match_case{"*e", NAME_OF_MAX_PATH.c_str(), false},
                                         match_case{"*", NAME_PAST_MAX_PATH.c_str(), true},
                                         match_case{"n*e", NAME_PAST_MAX_PATH.c_str(), true},
                                         match_case{"*n", NAME_PAST_MAX_PATH.c_str(), false},
                                         match_case{"*?e", NAME_OF_1000.c_str(), true},
                                         match_case{"?", NAME_OF_1000.c_str(), false}));

// A fresh directory that the test works in, removed afterwards.
class posix_test : public testing::Test {
  protected:
    // Holds no trailing slash; path() adds the separator. Tests that need the folder as a pattern
    // of its own append the slash themselves.
    std::string root;

    void SetUp() override {
        // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters
        // in place. The folder it makes is open to its owner only, which matters to the test that
        // deletes as another user.
        char name[] = "/tmp/append-posix-XXXXXX";
        // A fatal failure in SetUp keeps the test body from running, so no test works with an
        // empty root.
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
    }
    void TearDown() override {
        // The single quotes are enough because the name consists of the fixed template and the
        // letters and digits that mkdtemp puts in. rm removes symbolic links themselves and does
        // not go through them, so links made by a test cannot lead it outside the folder.
        std::string command = "rm -rf '" + root + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string path(const std::string &name) const {
        return root + "/" + name;
    }
    // Works with plain system calls, past the layer's own opens. An existing file is emptied
    // first, so a second call replaces the contents. The assertions return from this function
    // only: a test goes on after a failure here, though it is marked as failed.
    void make_file(const std::string &name, const std::string &contents = "") const {
        int descriptor = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(write(descriptor, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
        close(descriptor);
    }
    // The names and directory flags a search returns, in order.
    std::vector<std::string> search(const std::string &pattern) const {
        // An invalid handle gives an empty list, so a search without matches and one whose folder
        // does not exist look the same to the caller. Directories get a trailing '/', which lets
        // one list of strings check the order and the attribute together.
        std::vector<std::string> found;
        WIN32_FIND_DATAA data;
        HANDLE handle = FindFirstFileA(pattern.c_str(), &data);
        if (handle == INVALID_HANDLE_VALUE)
            return found;
        // FindFirstFileA has already filled in the first match, so the loop records before it asks
        // for the next; a plain while loop would lose that entry.
        do
            found.push_back(std::string(data.cFileName) +
                            ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "/" : ""));
        while (FindNextFileA(handle, &data) != FALSE);
        EXPECT_NE(FindClose(handle), FALSE);
        return found;
    }
    // Opens as the tool opens its output: no sharing, and OPEN_ALWAYS, which creates a missing
    // file and keeps the contents of an existing one. The caller has to close the handle, or later
    // opens and deletes of that file are refused.
    HANDLE open_output(const std::string &name) const {
        return CreateFileA(path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    }
    // Opens as the tool opens a source: it shares reading, so several sources may hold one file,
    // and OPEN_EXISTING makes a missing file a failure and not a new empty file.
    HANDLE open_source(const std::string &name) const {
        return CreateFileA(path(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    }
};

using names = std::vector<std::string>;

TEST_F(posix_test, a_search_returns_its_matches_sorted_by_byte_value_with_directories_marked) {
    // The names are made out of order on purpose. By first byte the expected order is '.' (2e),
    // 'B' (42), the small letters (from 61) and then \xc3. Bytes compared as signed values would
    // put \xc3 first.
    for (const char *name : {"b.txt", "B.txt", "a.txt", ".hidden.txt", "c.dat", "\xc3\xa9.txt"})
        make_file(name);
    ASSERT_EQ(mkdir(path("dir.txt").c_str(), 0755), 0);
    ASSERT_EQ(symlink("dir.txt", path("link.txt").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", path("dangling.txt").c_str()), 0);
    // A link to a directory carries the directory mark under its own name, while a dangling link
    // is listed as a plain entry and is not dropped.
    EXPECT_EQ(search(path("*.txt")), (names{".hidden.txt", "B.txt", "a.txt", "b.txt", "dangling.txt", "dir.txt/",
                                            "link.txt/", "\xc3\xa9.txt"}));
    EXPECT_EQ(search(path("*")).front(), "./") << "'*' lists . and .. too, as directories";
}

// True when some entry of the folder has a position (d_off) that 32 bits cannot hold, as ext4's
// hashed folders give a 64-bit process, and qemu-user's 32-bit programs with it.
bool has_positions_past_32_bits(const std::string &folder) {
    // Reads the folder through getdents64 directly, because readdir would already have put the
    // positions into the C library's own type. A folder that cannot be opened counts as having no
    // such position, which makes the caller skip its test.
    int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    // The kernel lays out records that begin with 64-bit fields in this buffer, hence the
    // alignment. A folder of many entries takes several calls to read.
    alignas(8) char entries[65536];
    bool past = false;
    long got;
    // The call gives the bytes it filled in, 0 at the end of the folder and a negative number on
    // failure; the last two both end the loop, as does the first position found.
    while (!past && (got = syscall(SYS_getdents64, descriptor, entries, sizeof entries)) > 0) {
        for (long at = 0; at < got;) {
            // struct linux_dirent64: d_ino, d_off, d_reclen, d_type, d_name
            std::int64_t position;
            unsigned short length;
            // The position lies at byte 8, after the 8 bytes of d_ino, and the record length at
            // byte 16, after the 8 bytes of d_off. Copying the fields out avoids reading the
            // character array through pointers to other types.
            std::memcpy(&position, entries + at + 8, sizeof position);
            std::memcpy(&length, entries + at + 16, sizeof length);
            // The limit is the largest unsigned 32-bit value. A position with its top bit set
            // shows as negative in the signed type and needs more than 32 bits too, so it counts
            // as well.
            past = past || position > std::int64_t{0xffffffff} || position < 0;
            // Records differ in length with their names, so the step is the length each record
            // states, not the size of a structure.
            at += length;
        }
    }
    close(descriptor);
    return past;
}

// A 32-bit readdir without 64-bit positions fails at the first such entry, and the listing would end there.
TEST_F(posix_test, a_folder_whose_entries_have_positions_past_32_bits_is_listed_whole) {
    names made;
    // Counting from 1000 gives every name four digits, f1000 to f1299. Byte order is then the
    // order of creation, and the list of names made serves unchanged as the expected result.
    for (int n = 0; n < 300; ++n)
        made.push_back(std::string(1, 'f').append(std::to_string(1000 + n)));
    for (const std::string &name : made)
        make_file(name);
    // Asked only after the files are there, because the answer depends on the entries the folder
    // holds.
    if (!has_positions_past_32_bits(root))
        GTEST_SKIP() << "the file system of " << root << " gives this process no position past 32 bits";
    EXPECT_EQ(search(path("f*")), made);
}

TEST_F(posix_test, a_relative_pattern_searches_the_current_directory) {
    make_file("z");
    make_file("y");
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    // The current directory belongs to the whole process. Both searches are therefore collected
    // first and the old directory is restored before their results are checked, so a mismatch
    // cannot leave later tests in a folder that is about to be removed.
    ASSERT_EQ(chdir(root.c_str()), 0);
    names found = search("?");
    names nested = search("./?");
    ASSERT_EQ(chdir(here), 0);
    EXPECT_EQ(found, (names{"./", "y", "z"})) << "'?' matches the one-character name '.'";
    EXPECT_EQ(nested, (names{"./", "y", "z"}));
}

TEST_F(posix_test, a_pattern_in_the_root_directory_lists_the_root) {
    // For a root such as /tmp/append-posix-ab12cd the search from index 1 finds the second slash
    // at 4, so substr(1, 3) gives "tmp".
    const std::string top = root.substr(1, root.find('/', 1) - 1); // the folder the test's own is in
    // The only separator of a pattern like "/tmp*" is its first character, so the folder to list
    // is "/" itself. Taking the part before the separator would leave an empty folder name.
    names found = search("/" + top + "*");
    EXPECT_NE(std::find(found.begin(), found.end(), top + "/"), found.end()) << "/" << top << " among the matches";
}

TEST_F(posix_test, a_name_without_wildcards_is_looked_up_without_following_a_final_link) {
    make_file("plain");
    ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("dir", path("to-dir").c_str()), 0);
    EXPECT_EQ(search(path("plain")), (names{"plain"}));
    // The dangling link is still found, so the lookup examines the link and does not need its
    // target. The link to a directory below keeps its own name, and only its directory mark comes
    // from the target.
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
    // Nothing follows the last separator, so there is no name part and the pointer is set to null.
    // The call before left it pointing at the buffer, which shows that this call really stores the
    // null.
    EXPECT_EQ(GetFullPathNameA("dir/", sizeof buffer, buffer, &file_part), 4u);
    EXPECT_EQ(file_part, nullptr);
    // The 16 characters need 17 bytes with the null, one more than the buffer has. Here the result
    // includes the null, unlike on success, so a caller can tell the two apart by comparing it
    // with the buffer's size.
    EXPECT_EQ(GetFullPathNameA("0123456789abcdef", sizeof buffer, buffer, &file_part), 17u) << "size needed";
    EXPECT_EQ(GetFullPathNameA("", sizeof buffer, buffer, &file_part), 0u);
}

TEST_F(posix_test, an_unshared_open_excludes_every_other_open_until_it_closes) {
    make_file("f", "data");
    HANDLE output = open_output("f");
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    // The source offers to share reading, but the open made first shares nothing, so it is
    // refused. Both opens have to allow each other; the later one's wishes alone do not decide.
    EXPECT_EQ(open_source("f"), INVALID_HANDLE_VALUE) << "a source fails against the unshared output";
    EXPECT_EQ(open_output("f"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(CloseHandle(output), TRUE);

    // These opens also show that the two refused above left no lock behind them: the only handle
    // that was really open has been closed.
    HANDLE first = open_source("f");
    HANDLE second = open_source("f");
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_NE(second, INVALID_HANDLE_VALUE) << "readers share";
    EXPECT_EQ(open_output("f"), INVALID_HANDLE_VALUE) << "the output fails while a reader holds the file";
    CloseHandle(first);
    CloseHandle(second);
    // Both readers have to be gone before this can succeed. Closing one of them would leave the
    // file held by the other.
    HANDLE again = open_output("f");
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

TEST_F(posix_test, an_output_is_created_with_the_default_mode_and_never_truncated) {
    make_file("kept", "abc");
    // The mask applies to the whole process, so it is set for this single open and put back before
    // anything is checked. A new file asked for with mode 0666 under the mask 027 ends up as 0640,
    // the value expected below.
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
    // A move by zero from the end reports the file's size. It is 3 for "abc" and would be 0 had
    // the open emptied the file.
    ASSERT_EQ(SetFilePointerEx(kept, zero, &end, FILE_END), TRUE);
    EXPECT_EQ(end.QuadPart, 3);
    CloseHandle(kept);
}

TEST_F(posix_test, directories_devices_and_missing_files_do_not_open_as_sources) {
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    EXPECT_EQ(open_source("dir"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_output("dir"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_source("missing"), INVALID_HANDLE_VALUE);
    // A character device is refused as a source. /dev/zero would never come to an end if it were
    // read.
    EXPECT_EQ(CreateFileA("/dev/zero", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
}

TEST_F(posix_test, a_fifo_without_a_writer_opens_at_once_and_reads_as_empty) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    // An ordinary read-only open of a FIFO waits until some process opens it for writing. Nobody
    // does so here, so an open that waited would hang the test.
    HANDLE fifo = open_source("fifo");
    ASSERT_NE(fifo, INVALID_HANDLE_VALUE);
    char byte;
    // Starts at 1 so that the 0 checked below must have been stored by the call.
    DWORD got = 1;
    ReadFile(fifo, &byte, 1, &got, nullptr);
    EXPECT_EQ(got, 0u);
    CloseHandle(fifo);
}

// A FIFO is not read ahead: a short read is what its writer has written so far, not its end.
TEST_F(posix_test, a_fifo_is_asked_again_at_each_read_until_its_writer_closes) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    // Opening for both reading and writing does not wait for a peer on Linux, so one process can
    // hold both sides. It also makes this descriptor a writer that stays until its close, which
    // keeps the first reads from finding the end.
    int writer = open(path("fifo").c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    HANDLE fifo = open_source("fifo");
    ASSERT_NE(fifo, INVALID_HANDLE_VALUE);
    char piece[4096];
    DWORD got = 0;
    // Each read asks for 4096 bytes and gets what is there: 5 bytes, then 9. If the first short
    // read were taken for the end, the second piece would be lost.
    for (const std::string &written : {std::string("first"), std::string("then more")}) {
        ASSERT_EQ(write(writer, written.data(), written.size()), static_cast<ssize_t>(written.size()));
        EXPECT_EQ(ReadFile(fifo, piece, sizeof piece, &got, nullptr), TRUE);
        EXPECT_EQ(std::string(piece, got), written);
    }
    // The only writer goes away here, and only now may a read give zero bytes. The same read made
    // before this close would find an empty pipe that still has a writer.
    close(writer);
    EXPECT_EQ(ReadFile(fifo, piece, sizeof piece, &got, nullptr), TRUE);
    EXPECT_EQ(got, 0u);
    CloseHandle(fifo);
}

TEST_F(posix_test, delete_removes_a_link_never_its_target_nor_a_directory_nor_a_file_in_use) {
    make_file("target", "t");
    ASSERT_EQ(symlink("target", path("link").c_str()), 0);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    // The link goes while its target stays, so the delete works on the name it is given and does
    // not resolve it. The directory is refused and left in place.
    EXPECT_EQ(DeleteFileA(path("link").c_str()), TRUE);
    EXPECT_EQ(access(path("target").c_str(), F_OK), 0);
    EXPECT_EQ(DeleteFileA(path("dir").c_str()), FALSE);
    EXPECT_EQ(access(path("dir").c_str(), F_OK), 0);

    // The same delete is tried three times: refused while the unshared output is open, successful
    // once that is closed, and refused again because the name no longer exists.
    HANDLE held = open_output("target");
    EXPECT_EQ(DeleteFileA(path("target").c_str()), FALSE) << "held without sharing";
    CloseHandle(held);
    EXPECT_EQ(DeleteFileA(path("target").c_str()), TRUE);
    EXPECT_EQ(DeleteFileA(path("target").c_str()), FALSE);
}

TEST_F(posix_test, delete_refuses_a_file_that_a_source_holds_while_it_is_open) {
    make_file("read", "r");
    // The source shares reading but not deleting, so even a reader alone keeps its file in place.
    // After the close the same call succeeds, which shows that the handle was the obstacle.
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
    // Mode 0200 leaves the owner the right to write only. A delete that first had to open the file
    // for reading would fail on it.
    ASSERT_EQ(chmod(path("unreadable").c_str(), 0200), 0);
    // mkdtemp makes the folder for its owner alone. The child may run as another user, and
    // removing a name takes write and search rights on the folder, so these are opened to
    // everyone.
    ASSERT_EQ(chmod(root.c_str(), 0777), 0);
    pid_t child = fork();
    // The exit codes tell the outcomes apart: 0 for deleted, 1 for a refused delete, 2 when the
    // rights could not be dropped (the test is skipped) and 3 when the file could be read after
    // all. The group is changed before the user, because after setuid the process no longer has
    // the right to change its group.
    if (child == 0) {
        // Root reads every file: the child takes the rights of an ordinary user.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        if (open(path("unreadable").c_str(), O_RDONLY) >= 0)
            _exit(3);
        _exit(DeleteFileA(path("unreadable").c_str()) == TRUE ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "this process cannot take the rights of an ordinary user";
    ASSERT_NE(WEXITSTATUS(status), 3) << "the file is readable after all";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent looks for itself, so a delete that reported success without removing the name
    // would still be noticed.
    EXPECT_NE(access(path("unreadable").c_str(), F_OK), 0) << "the file is still there";
}

// An output named after a device node, such as //dev/null, must leave the node where it is.
TEST_F(posix_test, delete_never_removes_a_device_node) {
    // Making device nodes needs a privilege that ordinary users lack, so the test is skipped
    // without it. The second node is tried only if the first one was made.
    if (mknod(path("char").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
        mknod(path("block").c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0)
        GTEST_SKIP() << "this process may not make device nodes: " << std::strerror(errno);
    for (const char *name : {"char", "block"}) {
        EXPECT_EQ(DeleteFileA(path(name).c_str()), FALSE) << name;
        // lstat looks at the name itself, so the check is that this entry is still there.
        struct stat status {};
        EXPECT_EQ(lstat(path(name).c_str(), &status), 0) << name << " is still there";
    }
}

TEST_F(posix_test, a_write_to_a_broken_pipe_fails_without_a_signal) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // With the only reading end closed, the write meets a broken pipe at once. By default the
    // signal SIGPIPE would then end the whole test program, so the test getting past the write is
    // part of the check.
    close(ends[0]);
    // The layer is asked for standard output through GetStdHandle, so the pipe has to take over
    // that descriptor. It is put back before the checks, or their messages would go into the
    // broken pipe.
    int saved = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    // Starts at 7 so that a count the call never stored cannot pass for the expected 0.
    DWORD written = 7;
    BOOL result = WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "x", 1, &written, nullptr);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(result, FALSE);
    EXPECT_EQ(written, 0u);
}

// Windows fails a write that the pipe's reader cuts short, and counts the bytes the pipe took.
TEST_F(posix_test, a_write_cut_short_by_a_broken_pipe_fails_and_counts_what_the_pipe_took) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The capacity is asked of the kernel because it can differ between systems. The write of four
    // times as much can then not be finished without a reader.
    const int room = fcntl(ends[1], F_GETPIPE_SZ);
    ASSERT_GT(room, 0);
    int saved = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    std::string big(static_cast<std::size_t>(room) * 4, 'p');
    DWORD written = 0;
    BOOL result = TRUE;
    // The write blocks once the pipe is full, so it needs a thread of its own while this one
    // watches. The result and the count belong to that thread until join returns and are read only
    // after it.
    std::thread writer([&] {
        result =
            WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), big.data(), static_cast<DWORD>(big.size()), &written, nullptr);
    });
    // The reader goes once the pipe is full and the write waits for room.
    int waiting = 0;
    // FIONREAD gives the bytes lying unread in the pipe. The loop waits until they equal the
    // capacity, and the deadline keeps a write that stops early from hanging the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ioctl(ends[0], FIONREAD, &waiting) == 0 && waiting < room && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Closing the last reading end is what wakes the blocked write with an error. It has to come
    // before the join, which would otherwise wait for a thread that cannot go on.
    close(ends[0]);
    writer.join();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    ASSERT_EQ(waiting, room) << "the pipe never filled";
    EXPECT_EQ(result, FALSE);
    // Nothing was ever read from the pipe, so the bytes it took are exactly its capacity.
    EXPECT_EQ(written, static_cast<DWORD>(room));
}

// Only regular files are written behind: a terminal, as any device, gets each write when it is made.
TEST_F(posix_test, an_output_that_is_a_terminal_gets_each_write_at_once) {
    // O_NOCTTY keeps the new terminal from becoming this process's controlling terminal, which
    // could bring it signals from there.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr)
        GTEST_SKIP() << "no pseudo-terminal here";
    HANDLE output = CreateFileA(ptsname(master), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_EQ(WriteFile(output, "abc", 3, &written, nullptr), TRUE);
    EXPECT_EQ(written, 3u);
    pollfd watch{master, POLLIN, 0};
    char got[16];
    // Reads only after poll has reported data within 5 seconds. If the layer held the bytes back
    // until the close, the test would get an empty string and fail, where a bare read would wait
    // without end.
    ssize_t count = poll(&watch, 1, 5000) == 1 ? read(master, got, sizeof got) : 0;
    // A failed read gives -1, which would turn into a huge length as an unsigned size; the lower
    // bound of 0 makes it an empty string.
    EXPECT_EQ(std::string(got, static_cast<std::size_t>(std::max<ssize_t>(count, 0))), "abc")
        << "on the terminal before the close";
    EXPECT_EQ(CloseHandle(output), TRUE);
    close(master);
}

TEST_F(posix_test, a_non_blocking_standard_output_is_waited_on) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The flag belongs to the open pipe end, not to the descriptor number, so it still holds for
    // standard output after the dup2 below. The reading end is separate and keeps blocking.
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    int saved = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    // One MiB is well above the default capacity of a Linux pipe, so the write finds the pipe full
    // and has to wait for the reader in the other process.
    std::string big(1 << 20, 'p');
    pid_t reader = fork();
    if (reader == 0) {
        // The child inherits the writing end as its standard output. If it kept that copy, it
        // would itself count as a writer and its read loop would never see the end.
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
    // Putting the old descriptor back closes this process's last writing end, which gives the
    // reader its end of file. It must come before waitpid, or both processes would wait for each
    // other.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    int status = 0;
    waitpid(reader, &status, 0);
    EXPECT_EQ(result, TRUE);
    EXPECT_EQ(written, big.size());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader got every byte";
}

// The words this process was started with, a loader's among them.
std::vector<std::string> own_command_line() {
    std::string words;
    int descriptor = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    char chunk[4096];
    ssize_t count;
    while (descriptor >= 0 && (count = read(descriptor, chunk, sizeof chunk)) > 0)
        words.append(chunk, static_cast<std::size_t>(count));
    if (descriptor >= 0)
        close(descriptor);
    // Each word in the text ends with a null byte. For "a\0b\0" the words are cut at 0 to 1 and 2
    // to 3, then the start reaches 4 and the loop ends. Empty words are kept, so the argument
    // positions stay right.
    std::vector<std::string> split;
    for (std::size_t start = 0; start < words.size();) {
        // find gives its largest value when no null is left; the smaller of that and the size lets
        // a last word without a null end at the end of the text.
        std::size_t end = std::min(words.find('\0', start), words.size());
        split.push_back(words.substr(start, end - start));
        start = end + 1;
    }
    return split;
}

// The name also becomes part of the test's name, so it may hold only letters, digits and
// underscores. The second start finds its own case again through that name.
struct held_case {
    const char *name;
    int descriptor;    // the standard handle that holds the file
    int flags;         // how it holds it
    bool source_opens; // an open that shares reading, as a source's
    bool output_opens; // an open that shares nothing, as the output's
};

void PrintTo(const held_case &c, std::ostream *out) {
    *out << c.name;
}

class standard_handle_cases : public posix_test, public testing::WithParamInterface<held_case> {};

// The layer notes what files its standard handles hold once, at start-up. So the test starts this
// program again with the file on the handle; that start makes the opens and tells the first what
// they gave through a pipe.
TEST_P(standard_handle_cases, an_open_is_weighed_against_the_file_a_standard_handle_holds) {
    const held_case &c = GetParam();
    // The same body runs in two processes. The first start finds no variable, prepares the file
    // and starts the program again; the second finds it, makes the opens, reports and returns
    // before the set-up below.
    if (const char *report = std::getenv("APPEND_TEST_REPORT")) {
        // The second start.
        const char *held = std::getenv("APPEND_TEST_HELD");
        // Holds the results for the source, the output and the free file, in that order. They
        // travel as raw bytes, so the array below that receives them must have the same length and
        // order; both ends are the same program.
        bool opened[3] = {};
        HANDLE source = CreateFileA(held, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        opened[0] = source != INVALID_HANDLE_VALUE;
        // Each handle is closed before the next open. Left open, it would lock the file itself,
        // and the next result would no longer be about the standard handle.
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
        // The variable holds the number of the pipe's writing end as text. The descriptor was made
        // without close-on-exec, so it keeps its number in the program started again.
        ASSERT_EQ(write(std::atoi(report), opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
        return;
    }
    if (under_qemu())
        GTEST_SKIP() << "qemu-user cannot start a program of its architecture again without its -L";
    make_file("held", "held");
    std::vector<std::string> words = own_command_line();
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    // Added as the last word, so it overrides an earlier filter on the command line and limits the
    // second start to this one case.
    words.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        int held = open(path("held").c_str(), c.flags);
        // Only the copy on the standard descriptor is to hold the file in the second start; the
        // first descriptor is closed right after. An exit status of 2 stands for a failure up to
        // here, and 3 for a program that could not be started.
        if (held < 0 || dup2(held, c.descriptor) < 0)
            _exit(2);
        close(held);
        setenv("APPEND_TEST_REPORT", std::to_string(report[1]).c_str(), 1);
        setenv("APPEND_TEST_HELD", path("held").c_str(), 1);
        // The pointers lead into the strings of words, which must not change until execv has been
        // called. The list ends with a null pointer, as execv requires.
        std::vector<char *> arguments;
        for (std::string &word : words)
            arguments.push_back(word.data());
        arguments.push_back(nullptr);
        execv("/proc/self/exe", arguments.data());
        _exit(3);
    }
    // Without this close the parent would be a writer of its own pipe, and a child that died
    // without reporting would leave the read below waiting forever. With it, the read gives 0 and
    // the assertion shows the child's status.
    close(report[1]);
    bool opened[3] = {};
    ssize_t got = read(report[0], opened, sizeof opened);
    close(report[0]);
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof opened)) << "the second start reported nothing, status " << status;
    // The control case: it shows that the refusals come from the held file and not from a second
    // start that can open nothing.
    EXPECT_TRUE(opened[2]) << "a file that no standard handle holds opens as an output";
    EXPECT_EQ(opened[0], c.source_opens) << "a source";
    EXPECT_EQ(opened[1], c.output_opens) << "an output";
}

// A read-only standard input agrees with a source, since both only read, but not with an output,
// which shares nothing. In the other three cases the handle may write, which a source that shares
// only reading does not allow, so both opens are refused.
INSTANTIATE_TEST_SUITE_P(
    table, standard_handle_cases,
    testing::Values(held_case{"standard_input_reading_it", STDIN_FILENO, O_RDONLY, true, false},
                    held_case{"standard_input_reading_and_writing_it", STDIN_FILENO, O_RDWR, false, false},
                    held_case{"standard_output_appending_to_it", STDOUT_FILENO, O_WRONLY | O_APPEND, false, false},
                    held_case{"standard_error_writing_it", STDERR_FILENO, O_WRONLY, false, false}),
    [](const testing::TestParamInfo<held_case> &info) { return info.param.name; });

TEST_F(posix_test, positions_past_4_gib_are_reported_whole) {
    make_file("sparse");
    // Lengthening the file this way leaves a hole, so the 5 GiB take almost no disk space. The
    // size is not a multiple of 4 GiB: a report cut to 32 bits would be 1073741831, 1 GiB and 7
    // bytes.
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
    // The product alone would repeat every 256 bytes; adding index / 251 shifts the pattern as it
    // goes on. Position 0 holds 0, and position 256 holds (1792 + 1) & 0xff = 1. The bytes depend
    // on the position only, so a shorter result is the beginning of a longer one.
    std::string bytes(size, '\0');
    for (std::size_t index = 0; index < size; ++index)
        bytes[index] = static_cast<char>((index * 7 + index / 251) & 0xff);
    return bytes;
}

std::string contents_of(const std::string &name) {
    // Reads with plain system calls, so it is not held up by the layer's share modes and sees only
    // what has reached the file, not what a handle still gathers. A file that cannot be opened
    // gives an empty string, just as an empty file does.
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
    // 12293 bytes: three writes of 4096 and one of 5, so the last one leaves a piece that is not
    // full.
    std::string bytes = numbered_bytes(3 * 4096 + 5);
    HANDLE output = open_output("out");
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    // No move to the end comes before the writes. The contents expected at the close put the first
    // of them after the "abc" that the file already had.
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
    // The sizes are an empty file, one shorter than a piece, one of exactly 32 pieces whose end
    // falls between two reads, and one with 73 full pieces and 993 bytes more.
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
        // One more read after the end has to succeed with a count of 0 again. A source that went
        // back to its read-ahead here could hand out old bytes a second time.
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
            // The small read first leaves the rest of the read-ahead in the handle. The large
            // reads after it must hand out that rest before they go to the file, or bytes would be
            // lost or come in the wrong order.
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
                // Compared as a plain truth value because googletest would print both strings of
                // hundreds of thousands of bytes when an equality check fails. The sizes are
                // compared separately for a message that can be read.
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
    // The structure goes through the pipe as raw bytes, so its fields have to stay plain values; a
    // string or a pointer would mean nothing to the parent.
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
        // The limit holds for the whole process, which is why the writes run in a child. Only the
        // soft limit is lowered; the hard one stays infinite, so the child may lift the limit
        // later without special rights.
        rlimit limit{static_cast<rlim_t>(c.limit), RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &limit);
        HANDLE output = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
        // Starts as "no write failed" and "the later ones failed"; the second is withdrawn as soon
        // as a write after the first failure succeeds. If the failure shows only at the close,
        // there are no later writes and the value stays true.
        size_limit_outcome outcome{-1, true, FALSE};
        for (std::size_t index = 0; index < c.writes; ++index) {
            DWORD written = 0;
            BOOL wrote = WriteFile(output, bytes.data() + index * 4096, 4096, &written, nullptr);
            if (outcome.first_failure >= 0 && wrote != FALSE)
                outcome.later_failed = false;
            if (outcome.first_failure < 0 && wrote == FALSE) {
                outcome.first_failure = static_cast<long>(index);
                // With the limit gone the system would accept the next bytes, so a later failure
                // can come only from the handle remembering the first one. Without that memory the
                // file would have a gap where the lost bytes belong.
                limit.rlim_cur = RLIM_INFINITY; // from here on the system would take every byte
                setrlimit(RLIMIT_FSIZE, &limit);
            }
        }
        outcome.closed = CloseHandle(output);
        _exit(write(report[1], &outcome, sizeof outcome) == sizeof outcome ? 0 : 1);
    }
    close(report[1]);
    size_limit_outcome outcome{};
    // Waits for the child's report. The parent closed its own writing end first, so a child that
    // ends early gives a short read here and not an endless wait.
    ASSERT_EQ(read(report[0], &outcome, sizeof outcome), static_cast<ssize_t>(sizeof outcome));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);

    // Three writes make 12288 bytes, so a limit of 10000 keeps 10000 of them. Forty writes make
    // 163840, below the limit of 1 MiB, and everything is kept.
    auto kept = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(c.limit));
    EXPECT_EQ(contents_of(name), bytes.substr(0, kept)) << "exactly the bytes the system took";
    if (kept == bytes.size()) {
        EXPECT_EQ(outcome.first_failure, -1);
        EXPECT_EQ(outcome.closed, TRUE);
    } else {
        // The index of the first failed write is not checked here, since bytes that are written
        // behind may meet the limit only when the handle is closed.
        EXPECT_TRUE(outcome.later_failed) << "nothing more goes through a failed handle";
        EXPECT_EQ(outcome.closed, FALSE) << "the close reports the failure too";
    }
}

// The last two cases differ in where the limit falls: 131072 is exactly 32 writes of 4096 bytes,
// while 200000 lies inside the 49th write.
INSTANTIATE_TEST_SUITE_P(table, size_limit_cases,
                         testing::Values(size_limit_case{"everything fits", 1L << 20, 40},
                                         size_limit_case{"the limit falls in the bytes written at close", 10000, 3},
                                         size_limit_case{"the limit falls in a write", 200000, 100},
                                         size_limit_case{"the limit falls between two writes", 131072, 64}));

struct failed_write_case {
    const char *name;
    // The sizes are the test's script: every write but the last has to succeed, and the last one
    // has to fail.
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
    // The 4 bytes already in the file count towards the limit: with a limit of 200000 the file can
    // take 199996 of the new ones.
    make_file("out", "old|");
    pid_t child = fork();
    if (child == 0) {
        rlimit limit{static_cast<rlim_t>(c.limit), RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &limit);
        HANDLE output = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
        DWORD written = 0;
        int outcome = 0;
        std::size_t done = 0;
        for (std::size_t index = 0; index < c.writes.size(); ++index) {
            bool wrote =
                WriteFile(output, bytes.data() + done, static_cast<DWORD>(c.writes[index]), &written, nullptr) != FALSE;
            // True is expected for every index but the last. Either kind of surprise, an early
            // failure or a success at the limit, sets the same bit.
            if (wrote != (index + 1 < c.writes.size()))
                outcome |= 1;
            done += c.writes[index];
        }
        limit.rlim_cur = RLIM_INFINITY; // from here on the system would take every byte
        setrlimit(RLIMIT_FSIZE, &limit);
        // Both this write and the close come after the limit was lifted. If the small write were
        // merely gathered and reported as done, its caller would believe in bytes that never reach
        // the file.
        if (WriteFile(output, "tail", 4, &written, nullptr) != FALSE)
            outcome |= 2;
        if (CloseHandle(output) != FALSE)
            outcome |= 4;
        // The three checks are sent back as bits 1, 2 and 4 of the exit status, so the parent can
        // name each one that went wrong, also when there are several.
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

// In the second case 130000 bytes are accepted although the limit is 1000, because they are only
// gathered. The next 4096 force them out, and the file ends with "old|" and 996 of them.
INSTANTIATE_TEST_SUITE_P(table, failed_write_cases,
                         testing::Values(failed_write_case{"a_write_of_more_than_a_system_call", {300001}, 200000},
                                         failed_write_case{
                                             "a_flush_that_leaves_room_for_a_small_write", {130000, 4096}, 1000}),
                         [](const testing::TestParamInfo<failed_write_case> &info) { return info.param.name; });

// --- The kernel copy ---

constexpr std::size_t BIG_SOURCE = 300001; // well above the size from which the layer copies in the kernel
// Spliced through a pipe where the output's file system has no copy of its own, as /tmp's here.
constexpr std::size_t SPLICED_SOURCE = (std::size_t{3} << 20) + 7;

// The layer's two ways of copying in the kernel, by the size of the source.
class kernel_copy_sizes : public posix_test, public testing::WithParamInterface<std::size_t> {};

INSTANTIATE_TEST_SUITE_P(sizes, kernel_copy_sizes, testing::Values(BIG_SOURCE, SPLICED_SOURCE),
                         [](const testing::TestParamInfo<std::size_t> &info) {
                             // The parameter is a bare size, so the name of the case is derived
                             // from it. A third size would also be called "splice", and test names
                             // must differ, so it would need a name of its own here.
                             return info.param == BIG_SOURCE ? std::string("copy_file_range") : "splice";
                         });

TEST_P(kernel_copy_sizes, the_kernel_copy_moves_a_source_to_the_tracked_end_and_leaves_the_end_to_the_reads) {
    const std::size_t size = GetParam();
    make_file("out", "abc");
    std::string bytes = numbered_bytes(size);
    make_file("in", bytes);
    HANDLE output = open_output("out");
    HANDLE source = open_source("in");
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    ASSERT_NE(source, INVALID_HANDLE_VALUE);
    // The result is the number of bytes moved. Comparing it with the whole size shows that the
    // kernel copy did all the work and left nothing to the reads.
    EXPECT_EQ(copy_in_kernel(source, output), static_cast<LONGLONG>(size));
    EXPECT_EQ(contents_of(path("out")), "abc" + bytes) << "in the file already, not held by the process";
    char piece[4096];
    // Starts at 1 so that the 0 below must come from the read. The source has to stand at its end
    // after the kernel copy; otherwise the copying by reads that follows it would append the same
    // bytes again.
    DWORD count = 1;
    EXPECT_EQ(ReadFile(source, piece, sizeof piece, &count, nullptr), TRUE);
    EXPECT_EQ(count, 0u) << "the reads find the end";
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    LARGE_INTEGER end;
    // The handle has to know about the bytes the kernel moved. If it still took 3 for the end of
    // the file, the "xyz" written next would land on top of them.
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
    make_file("out", "abc");
    std::string bytes = numbered_bytes(size);
    make_file("in", bytes);
    HANDLE output = open_output("out");
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    // These 3 bytes may still be held by the output handle when the kernel copy starts. Copying
    // past them would put the source in front of them or on top of them in the file.
    ASSERT_EQ(WriteFile(output, "def", 3, &written, nullptr), TRUE);
    HANDLE source = open_source("in");
    ASSERT_NE(source, INVALID_HANDLE_VALUE);
    EXPECT_EQ(copy_in_kernel(source, output), static_cast<LONGLONG>(size));
    EXPECT_EQ(CloseHandle(source), TRUE);
    EXPECT_EQ(CloseHandle(output), TRUE);
    EXPECT_TRUE(contents_of(path("out")) == "abcdef" + bytes);
}

// Reads a handle to its end and writes what it gives to another, 4096 bytes at a time, as the copy does.
void copy_by_reads(HANDLE source, HANDLE output) {
    // Starts wherever the source stands, so after copy_in_kernel it takes just the remainder. The
    // results of the writes are not checked here; the tests find a lost byte when they compare the
    // output file.
    char piece[4096];
    DWORD count = 0;
    while (ReadFile(source, piece, sizeof piece, &count, nullptr) != FALSE && count != 0) {
        DWORD written = 0;
        WriteFile(output, piece, count, &written, nullptr);
    }
}

// The four situations in which the kernel copy has to move nothing: too few bytes, a source whose
// position has already advanced, an output that others may read at the same time, and a source
// that is not a regular file.
enum class decline { small_source, source_read_from, shared_output, fifo_source };

struct decline_case {
    const char *name;
    decline kind;
};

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
    // Opened before the source, so the FIFO has a writer from the start and the reads cannot take
    // the lack of one for the end. The other cases use -1 and never touch it.
    int writer = kind == decline::fifo_source ? open(path("in").c_str(), O_RDWR) : -1; // keeps the FIFO open
    HANDLE output = kind == decline::shared_output ? CreateFileA(path("out").c_str(), GENERIC_READ | GENERIC_WRITE,
                                                                 FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr)
                                                   : open_output("out");
    HANDLE source = open_source("in");
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    ASSERT_NE(source, INVALID_HANDLE_VALUE);
    SetFilePointerEx(output, LARGE_INTEGER{}, nullptr, FILE_END);
    std::string got_first;
    // The first piece is read and written by hand, so the copy by reads further down goes on from
    // byte 4096 and the whole file is still expected in the output.
    if (kind == decline::source_read_from) {
        char piece[4096];
        DWORD count = 0;
        ASSERT_EQ(ReadFile(source, piece, sizeof piece, &count, nullptr), TRUE);
        DWORD written = 0;
        WriteFile(output, piece, count, &written, nullptr);
    }
    if (kind == decline::fifo_source) {
        // The bytes are waiting in the FIFO when the kernel copy is asked for, so its 0 is a
        // refusal and not an empty source. Closing the writer lets the reads find an end once they
        // have taken the 14 bytes.
        ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(writer);
    }
    // Zero means that nothing was moved and the source stands where it stood. It is not an error,
    // and the caller is expected to go on with reads.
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
    // Uses a source large enough for a kernel copy into a file, so the 0 is due to the output
    // being standard output and not to the size.
    EXPECT_EQ(copy_in_kernel(source, GetStdHandle(STD_OUTPUT_HANDLE)), 0);
    CloseHandle(source);
}

struct change_case {
    const char *name;
    std::size_t size;
    // One number stands for two operations: 5000 appends 5000 bytes, -100000 cuts the file to
    // 100000 bytes, and 0 takes the cutting branch and empties it.
    long change; // bytes added to the source after its open; negative: its new, smaller size
};

class kernel_copy_changes : public posix_test, public testing::WithParamInterface<change_case> {};

// The kernel copy takes the bytes the open found; the reads take a source that changed since by their rules.
TEST_P(kernel_copy_changes, a_source_that_changes_after_its_open_is_copied_as_the_reads_find_it) {
    const std::size_t size = GetParam().size;
    const long change = GetParam().change;
    std::string bytes = numbered_bytes(size + (change > 0 ? static_cast<std::size_t>(change) : 0));
    make_file("in", bytes.substr(0, size));
    HANDLE output = open_output("out");
    HANDLE source = open_source("in");
    ASSERT_NE(source, INVALID_HANDLE_VALUE);
    // Opened with a plain system call, past the layer's share modes, which is how another program
    // could change the file. The change has to come after the source's open, because the copy goes
    // by the size found there.
    int changer = open(path("in").c_str(), O_WRONLY | O_APPEND);
    if (change > 0)
        ASSERT_EQ(write(changer, bytes.data() + size, static_cast<std::size_t>(change)), change);
    else
        ASSERT_EQ(ftruncate(changer, -change), 0);
    close(changer);
    // For a file grown from 300001 to 305001 bytes the kernel copy gives 300002 and the reads
    // fetch the other 4999. For one cut to 100000 bytes it gives 100000 and the reads find the end
    // at once.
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
    // The low 16 bits of the filter's answer carry the error number that the refused call will
    // show in errno; the high bits say that the call is not to be carried out.
    const auto answer = SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA);
    // The first instruction loads the number of the system call. Each comparison goes on to the
    // return after it when the number matches and skips that return when it does not, so any other
    // call reaches the last line and is allowed. Putting in an instruction means counting the jump
    // distances again.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_copy_file_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, answer),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_splice, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, answer),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // An unprivileged process may install a filter only after it has given up gaining new
    // privileges, so the order matters. Neither step can be undone, so this belongs in a child
    // process that ends soon.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs a copy of source to the end of output through the tool's own append_file in a child process,
// after set_up has run there; gives the child's exit status, 0 when set_up succeeded.
template <typename set_up_child>
int append_in_child(const std::string &source, const std::string &output, set_up_child set_up) {
    // The change that set_up makes, such as a limit or a filter, stays in the child and cannot
    // disturb later tests. A status of 2 says that set_up failed. The outcome of the copy itself
    // is not in the status, so callers have to look at the output file.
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

class kernel_copy_refusals : public posix_test, public testing::WithParamInterface<refusal_case> {};

TEST_P(kernel_copy_refusals, a_refused_kernel_copy_leaves_the_file_to_the_loop) {
    if (under_qemu())
        GTEST_SKIP() << "qemu-user refuses seccomp filters, which would filter its own system calls";
    const int error = GetParam().error;
    std::string bytes = numbered_bytes(GetParam().size);
    make_file("in", bytes);
    make_file("out", "old|");
    int status = append_in_child(path("in"), path("out"), [error] {
        if (!refuse_kernel_copies(error))
            return false;
        errno = 0; // the filter answers as the kernel would
        // The kernel itself would refuse descriptors of -1 with EBADF. Getting the chosen error
        // from such a call therefore shows that the filter is at work and that the copy after it
        // will really be refused.
        return syscall(SYS_copy_file_range, -1, nullptr, -1, nullptr, 1, 0) == -1 && errno == error;
    });
    ASSERT_EQ(status, 0) << "the child could not refuse copy_file_range with " << std::strerror(error);
    EXPECT_EQ(contents_of(path("out")), "old|" + bytes);
}

// Seven errors with two sizes each make 14 cases, so both ways of copying in the kernel meet each
// error. Some mean that the call is not supported and others, such as EIO, a real failure; in each
// case the loop has to produce the full file.
std::vector<refusal_case> refusals() {
    std::vector<refusal_case> cases;
    for (int error : {ENOSYS, EXDEV, EINVAL, EOPNOTSUPP, EPERM, ETXTBSY, EIO})
        for (std::size_t size : {BIG_SOURCE, SPLICED_SOURCE})
            cases.push_back({error, size});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(errors, kernel_copy_refusals, testing::ValuesIn(refusals()),
                         [](const testing::TestParamInfo<refusal_case> &info) {
                             // strerrorname_np is a GNU extension that gives the symbol, such as
                             // ENOSYS, which is fit for a test's name where the text of strerror
                             // with its spaces is not. The suffix keeps the two sizes of one error
                             // apart.
                             return std::string(strerrorname_np(info.param.error)) +
                                    (info.param.size == BIG_SOURCE ? "" : "_spliced");
                         });

// The size limit falls inside the kernel copy: for copy_file_range, and inside a splice's chunk.
TEST_P(kernel_copy_sizes, an_output_that_reaches_the_size_limit_in_a_kernel_copy_keeps_what_the_loop_would) {
    std::string bytes = numbered_bytes(GetParam());
    make_file("in", bytes);
    make_file("small", "tail");
    make_file("out", "old|");
    // The limit counts the 4 bytes of "old|" too: 100000 leaves room for 99996 bytes of the
    // smaller source. For the larger one it is 1572867, about half of the source, and 3 bytes past
    // a round number so that it falls inside a chunk.
    const rlim_t LIMIT = GetParam() == BIG_SOURCE ? 100000 : (3u << 19) + 3;
    int status = append_in_child(path("in"), path("out"), [LIMIT] {
        rlimit limit{LIMIT, RLIM_INFINITY};
        return setrlimit(RLIMIT_FSIZE, &limit) == 0;
    });
    ASSERT_EQ(status, 0);
    const auto kept = static_cast<std::size_t>(LIMIT);
    // The kernel copy may stop at the limit, but the loop that takes over must neither repeat nor
    // skip bytes: the file has to be the exact beginning of the full result.
    EXPECT_EQ(contents_of(path("out")), ("old|" + bytes).substr(0, kept)) << "every byte below the limit, no more";
    // The limit lifted, the next copy appends at the end again.
    status = append_in_child(path("small"), path("out"), [] { return true; });
    // The new child does not have the first one's limit. The tail has to follow the last byte
    // kept, so the stopped copy must have left neither a hole nor a wrong end.
    EXPECT_EQ(contents_of(path("out")), ("old|" + bytes).substr(0, kept) + "tail");
}

// A kernel copy that the output stopped leaves the source just after the last byte the output took:
// once the output takes bytes again, the reads go on from there, with no byte lost or doubled.
TEST_P(kernel_copy_sizes, a_kernel_copy_stopped_by_the_output_leaves_the_rest_to_the_reads) {
    std::string bytes = numbered_bytes(GetParam());
    make_file("in", bytes);
    make_file("out", "old|");
    const rlim_t LIMIT = GetParam() == BIG_SOURCE ? 100000 : (3u << 19) + 3;
    std::string name = path("out");
    std::string source_name = path("in");
    pid_t child = fork();
    if (child == 0) {
        rlimit limit{LIMIT, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(2);
        HANDLE output = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
        HANDLE source =
            CreateFileA(source_name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        // The output already holds 4 bytes, so the source can give LIMIT - 4 before the limit is
        // reached: 99996 for the smaller size. The count must be what the output took, not what
        // was read from the source.
        bool stopped = copy_in_kernel(source, output) == static_cast<LONGLONG>(LIMIT - 4);
        limit.rlim_cur = RLIM_INFINITY; // from here on the output takes every byte
        setrlimit(RLIMIT_FSIZE, &limit);
        // Goes on with the same handles. If the kernel copy had taken bytes out of the source that
        // the output then refused, they would be missing here.
        copy_by_reads(source, output);
        CloseHandle(source);
        // The output is closed only if the kernel copy stopped where expected. Both failures give
        // status 3, so the file compared below is the way to tell them apart.
        _exit(stopped && CloseHandle(output) != FALSE ? 0 : 3);
    }
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the kernel copy did not stop at the limit, or the close failed";
    EXPECT_EQ(contents_of(name), "old|" + bytes);
}

// --- The order of a search, descriptors, storage and buffered positions ---

struct order_case {
    const char *name;
    // This list is both what the test creates and what it expects, so it has to be written in the
    // right order by hand.
    std::vector<std::string> sorted; // the names, in the order a search must return them
};

void PrintTo(const order_case &c, std::ostream *out) {
    *out << c.name;
}

class search_order : public posix_test, public testing::WithParamInterface<order_case> {};

// The sort compares the first 8 bytes of each name as a number, then the rest of the names.
TEST_P(search_order, names_that_share_their_first_8_bytes_come_in_byte_order) {
    const std::vector<std::string> &sorted = GetParam().sorted;
    // Walks the list backwards with an offset of half its length. For five names the files are
    // made in the order 1, 0, 4, 3, 2, each exactly once, so a folder that lists entries as they
    // were made does not look sorted by chance.
    for (std::size_t index = sorted.size(); index-- > 0;)
        make_file(sorted[(index + sorted.size() / 2) % sorted.size()]); // neither in order nor reversed
    names found = search(path("*"));
    // The pattern '*' also gives the folder itself and its parent. They carry the directory mark,
    // and none of the files does, so the last character tells them apart.
    found.erase(std::remove_if(found.begin(), found.end(), [](const std::string &n) { return n.back() == '/'; }),
                found.end());
    EXPECT_EQ(found, sorted);
}

// The names differ just before, at and after the eighth byte, where the comparison changes from a
// number to the rest of the text. "abcdefg" is shorter than the number and has to come before
// "abcdefg-". In "abcdefg-z" and "abcdefga" the eighth byte decides, '-' (2d) before 'a' (61). The
// last list needs bytes of 80 and above to count as larger than '~'.
INSTANTIATE_TEST_SUITE_P(
    table, search_order,
    testing::Values(order_case{"dated",
                               {"log-2026-11-30.txt", "log-2026-12-01.txt", "log-2026-12-05.txt", "log-2026-12-10.txt",
                                "log-2027-01-01.txt"}},
                    order_case{"numbered", {"part-0010", "part-002", "part-01", "part-1", "part-10", "part-9"}},
                    order_case{"a_prefix_of_7_bytes", {"abcdefg", "abcdefg-", "abcdefga"}},
                    order_case{"a_prefix_of_8_bytes", {"abcdefgh", "abcdefgh-", "abcdefgha"}},
                    order_case{"a_prefix_of_9_bytes", {"abcdefghi", "abcdefghi-", "abcdefghia"}},
                    order_case{"unsigned_bytes_among_the_first_8", {"abcdefg-z", "abcdefga", "abc\xc3\xa9", "abd"}},
                    order_case{"unsigned_bytes_after_the_eighth",
                               {"abcdefgh~", "abcdefgh\x80", "abcdefgh\xc3\xa9", "abcdefgh\xff"}}),
    [](const testing::TestParamInfo<order_case> &info) { return info.param.name; });

// The descriptors this process holds now.
std::size_t open_descriptors() {
    // Each open descriptor is one entry in the folder. The names '.' and '..' are left out by
    // their first character, and the descriptor that opendir itself holds shows up as well, which
    // is why one is taken off at the end.
    std::size_t count = 0;
    DIR *listing = opendir("/proc/self/fd");
    while (dirent *entry = listing != nullptr ? readdir(listing) : nullptr)
        count += entry->d_name[0] != '.';
    if (listing != nullptr)
        closedir(listing);
    return count - 1; // the listing's own
}

TEST_F(posix_test, searches_and_files_give_back_every_descriptor_they_take) {
    make_file("small", numbered_bytes(3000));
    make_file("big", numbered_bytes(BIG_SOURCE));
    make_file("huge", numbered_bytes(SPLICED_SOURCE));
    // Taken after the files were made and closed, so the count at the end has to be the same.
    // Twenty rounds make even one lost descriptor in a round stand out.
    const std::size_t before = open_descriptors();
    for (int round = 0; round < 20; ++round) {
        // The output of a round is deleted at its end, so each round starts with the same five
        // entries.
        EXPECT_EQ(search(path("*")).size(), 5u); // ., .., and the three files
        EXPECT_EQ(search(path("small")), names{"small"});
        EXPECT_EQ(search(path("none*")), names{});
        WIN32_FIND_DATAA found;
        HANDLE early = FindFirstFileA(path("*").c_str(), &found);
        EXPECT_EQ(FindClose(early), TRUE) << "a search closed before its last entry";
        for (const char *name : {"small", "big", "huge"}) {
            HANDLE output = open_output("out");
            HANDLE source = open_source(name);
            ASSERT_NE(output, INVALID_HANDLE_VALUE);
            ASSERT_NE(source, INVALID_HANDLE_VALUE);
            // Small sources are declined, and the larger two take the two different kernel paths.
            // The splice path needs a pipe, whose two descriptors have to be given back as well.
            copy_in_kernel(source, output);
            copy_by_reads(source, output);
            EXPECT_EQ(CloseHandle(source), TRUE);
            EXPECT_EQ(CloseHandle(output), TRUE);
        }
        // The refused open and the refused delete are here because a failure is where a descriptor
        // opened for the check is easily left open.
        HANDLE held = open_output("out");
        EXPECT_EQ(open_source("out"), INVALID_HANDLE_VALUE) << "refused while the output is held";
        EXPECT_EQ(DeleteFileA(path("out").c_str()), FALSE);
        CloseHandle(held);
        EXPECT_EQ(DeleteFileA(path("out").c_str()), TRUE);
    }
    EXPECT_EQ(open_descriptors(), before);
}

// Gives every block the spare pool holds back to the C library.
void empty_the_spare_pool() {
    // Spares are kept for the whole process, so blocks from earlier tests would upset checks on
    // which block comes back. Taking each size until nothing is left empties the pool, and
    // ownership of a block passes to the caller, who therefore frees it.
    for (std::size_t size = 1; size <= 2 * SYSTEM_CALL_SIZE; size *= 2)
        while (void *block = take_spare(size))
            std::free(block);
}

TEST(heap, gives_a_usable_block_of_every_size_asked_for_and_takes_it_back_for_the_next) {
    std::vector<std::pair<unsigned char *, std::size_t>> blocks;
    for (std::size_t size :
         {std::size_t{1}, std::size_t{12}, std::size_t{1000}, std::size_t{FILE_BUFFER_SIZE}, SYSTEM_CALL_SIZE}) {
        auto *block = static_cast<unsigned char *>(HeapAlloc(GetProcessHeap(), 0, size));
        ASSERT_NE(block, nullptr) << size << " bytes";
        // Filling every block to its last byte while all of them are held shows that each has its
        // full size.
        std::memset(block, 0xa5, size); // all of it is the caller's
        blocks.emplace_back(block, size);
    }
    for (auto [block, size] : blocks) {
        EXPECT_EQ(block[size - 1], 0xa5) << "blocks do not overlap";
        EXPECT_EQ(HeapFree(GetProcessHeap(), 0, block), TRUE);
    }

    // From here on the pool holds only what this test gives back, which is what makes the
    // comparisons of addresses below meaningful.
    empty_the_spare_pool();
    void *first = HeapAlloc(GetProcessHeap(), 0, FILE_BUFFER_SIZE);
    void *second = HeapAlloc(GetProcessHeap(), 0, FILE_BUFFER_SIZE);
    void *big = HeapAlloc(GetProcessHeap(), 0, SYSTEM_CALL_SIZE);
    ASSERT_NE(first, second);
    // The large block goes back first and could hold a stream buffer as well. The two small
    // requests below must still get the two small blocks, or the large one would be gone when the
    // layer needs it.
    HeapFree(GetProcessHeap(), 0, big);
    HeapFree(GetProcessHeap(), 0, first);
    HeapFree(GetProcessHeap(), 0, second);
    // Each match takes two stream buffers and gives them back: the next match gets the same two.
    void *again = HeapAlloc(GetProcessHeap(), 0, FILE_BUFFER_SIZE);
    void *again_second = HeapAlloc(GetProcessHeap(), 0, FILE_BUFFER_SIZE);
    // Which of the two blocks comes first is left open; only the pair has to be the same.
    EXPECT_TRUE((again == first && again_second == second) || (again == second && again_second == first));
    void *kept = take_spare(SYSTEM_CALL_SIZE);
    EXPECT_EQ(kept, big) << "a system-call buffer is kept for the layer, not spent on less";
    // A block from take_spare belongs to the caller and is plain C library storage, so it may be
    // freed without going back to the pool.
    std::free(kept);
    HeapFree(GetProcessHeap(), 0, again);
    HeapFree(GetProcessHeap(), 0, again_second);
    EXPECT_EQ(HeapFree(GetProcessHeap(), 0, nullptr), TRUE);
}

TEST(heap, a_block_given_back_goes_only_to_a_request_that_it_holds) {
    empty_the_spare_pool();
    void *block = std::malloc(5000);
    ASSERT_NE(block, nullptr);
    // The C library may give more than the 5000 bytes asked for. The pool goes by the size that
    // can really be used, so the two requests below are made just above and exactly at that size.
    const std::size_t usable = malloc_usable_size(block);
    give_back(block);
    EXPECT_EQ(take_spare(usable + 1), nullptr) << "one byte short of the request";
    void *again = take_spare(usable);
    EXPECT_EQ(again, block) << "a block that holds the request exactly";
    std::free(again);
}

// Runs the driver on arguments in a child, in directory, with standard output going to the file
// "stdout" there and HeapAlloc failing throughout when heap_fails; gives the child's exit status.
int run_driver(const std::string &directory, std::vector<std::string> arguments, bool heap_fails) {
    pid_t child = fork();
    if (child == 0) {
        int out = -1;
        // The steps depend on one another: the file "stdout" is made in the directory just
        // entered, and only then put on descriptor 1. The first failure ends the child with status
        // 2, which the callers, who expect 1, will notice.
        if (chdir(directory.c_str()) != 0 || (out = open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644)) < 0 ||
            dup2(out, STDOUT_FILENO) < 0)
            _exit(2);
        close(out);
        // Set after the fork, so the failing heap exists in the child alone and the parent's own
        // storage is not affected.
        heap_alloc_fails = heap_fails;
        // Laid out like the arguments of main, with the program's name first. There is no null at
        // the end, so the driver has to go by the count it is given.
        std::vector<char *> vector{const_cast<char *>("append")};
        for (std::string &argument : arguments)
            vector.push_back(argument.data());
        set_up_standard_output(GetStdHandle(STD_OUTPUT_HANDLE));
        append_main(static_cast<int>(vector.size()), vector.data()); // ends the child with status 1
    }
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Without storage the streams fall back to buffers of one byte: one call into the layer per byte,
// and the same bytes in the output file and on standard output.
TEST_F(posix_test, streams_without_storage_copy_the_same_bytes_through_one_byte_buffers) {
    std::string text = "alpha\nbeta\r\n" + std::string(300, 'x');
    std::string small = numbered_bytes(3000);
    std::string big = numbered_bytes(BIG_SOURCE);
    make_file("text", text);
    make_file("small", small);
    make_file("big", big);
    // Standard output gets a carriage return before every line feed, even where one stands there
    // already: "beta\r\n" becomes "beta\r\r\n". The numbered bytes contain line feeds too and are
    // changed in the same way, while the output file takes the bytes as they are.
    std::string crlf_text;
    for (char byte : text + small)
        crlf_text += byte == '\n' ? std::string("\r\n") : std::string(1, byte);
    for (bool heap_fails : {false, true}) {
        SCOPED_TRACE(heap_fails ? "HeapAlloc failing" : "HeapAlloc giving blocks");
        // The second round finds the output file of the first one in place and expects the same
        // contents, so the driver must not add to what an earlier run left.
        EXPECT_EQ(run_driver(root, {"/out", "text", "big", "small"}, heap_fails), 1);
        EXPECT_TRUE(contents_of(path("out")) == text + big + small);
        EXPECT_EQ(contents_of(path("stdout")), "");
        EXPECT_EQ(run_driver(root, {"text", "small"}, heap_fails), 1);
        EXPECT_TRUE(contents_of(path("stdout")) == crlf_text);
    }
}

// Not one of the three methods that SetFilePointerEx knows (0, 1 and 2), so it can stand for a
// case without a move.
constexpr DWORD NO_MOVE = 0xffffffff;

struct position_case {
    const char *name;
    bool output;       // a handle written behind (an output), else one read ahead (a source)
    std::size_t first; // bytes read from it, or written to it, before anything else
    // The move comes after the first bytes, because a handle with something read ahead or not yet
    // written is the state in question.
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
    // The string is the test's own model of the file. Each step on the handle is repeated on the
    // string and on the position, and at the end the handle and the file have to agree with the
    // two.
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
            // Without this check a read that gives nothing would leave the remaining count
            // unchanged, and the loop would not end.
            ASSERT_NE(count, 0u);
        }
        position = static_cast<LONGLONG>(c.first);
    }
    if (c.method != NO_MOVE) {
        distance.QuadPart = c.distance;
        // A source read for 5000 bytes and moved by -4999 has to stand at 1. If the move started
        // from the end of the read-ahead, it would land much further on.
        LONGLONG base = c.method == FILE_BEGIN ? 0 : c.method == FILE_CURRENT ? position : LONGLONG(file.size());
        ASSERT_EQ(SetFilePointerEx(handle, distance, &reached, c.method), TRUE);
        position = base + c.distance;
        EXPECT_EQ(reached.QuadPart, position) << "the position reported";
    }
    if (c.written != nullptr) {
        std::size_t size = std::strlen(c.written);
        // A source was opened for reading only, so its write has to be refused; the read below
        // then shows that the refused call did not move the position.
        EXPECT_EQ(WriteFile(handle, c.written, static_cast<DWORD>(size), &count, nullptr), c.output ? TRUE : FALSE);
        if (c.output) {
            // For the output moved back, the position is 3 + 140000 - 9000 = 131003. "XY" replaces
            // two bytes there, the file keeps its length, and the next read starts at 131005.
            file.replace(static_cast<std::size_t>(position), size, c.written);
            position += static_cast<LONGLONG>(size);
        }
    }
    ASSERT_EQ(ReadFile(handle, piece, sizeof piece, &count, nullptr), TRUE);
    // substr throws when its start lies past the end of the string, so the position is limited to
    // the size; at the very end the expected text is empty.
    EXPECT_EQ(std::string(piece, count), file.substr(std::min(static_cast<std::size_t>(position), file.size()), 4096))
        << "the next read";
    EXPECT_EQ(CloseHandle(handle), TRUE);
    EXPECT_EQ(contents_of(path("f")), file) << "the file's bytes";
}

// The distances are chosen around the buffers: 5000 bytes end inside a piece of 4096, 140000 needs
// more than one read-ahead, and the case read to the end checks that an empty rest stays empty.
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

// --- The prefetch of cold trees ---

// Drops a file's bytes from the page cache, as a tree that has not been read since the machine started.
void evict(const std::string &name) {
    int descriptor = open(name.c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    // Pages that have not reached the disk are not dropped by the advice below, so the file has to
    // be written out first. A length of 0 in that call means up to the end of the file.
    ASSERT_EQ(fdatasync(descriptor), 0);
    ASSERT_EQ(posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED), 0);
    close(descriptor);
}

// True when the first page of a file is in the page cache.
bool cached(const std::string &name) {
    int descriptor = open(name.c_str(), O_RDONLY);
    if (descriptor < 0)
        return false;
    // Mapping a page does not read it, and mincore only reports whether it is in memory. Touching
    // the mapped byte would load the page and make each later answer true. The mapping stays good
    // after the descriptor is closed.
    void *map = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, descriptor, 0);
    close(descriptor);
    if (map == MAP_FAILED)
        return false;
    unsigned char page = 0;
    bool in_cache = mincore(map, 4096, &page) == 0 && (page & 1) != 0;
    munmap(map, 4096);
    return in_cache;
}

// True when the page at offset (a multiple of 4096) of a file is in the page cache.
bool cached_at(const std::string &name, off_t offset) {
    int descriptor = open(name.c_str(), O_RDONLY);
    if (descriptor < 0)
        return false;
    // mmap takes only offsets that are multiples of the page size, hence the rule for the caller.
    // A failure gives false, the same answer as a page that is not in memory.
    void *map = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, descriptor, offset);
    close(descriptor);
    if (map == MAP_FAILED)
        return false;
    unsigned char page = 0;
    bool in_cache = mincore(map, 4096, &page) == 0 && (page & 1) != 0;
    munmap(map, 4096);
    return in_cache;
}

// The prefetch workers alive in this process, by the name they give themselves.
std::size_t prefetch_workers() {
    std::size_t count = 0;
    DIR *tasks = opendir("/proc/self/task");
    while (dirent *task = tasks != nullptr ? readdir(tasks) : nullptr) {
        // The file comm holds the thread's name and a line feed. Linux keeps at most 15 characters
        // of a thread's name, exactly the length of this one; a longer name would arrive cut off
        // and the count would stay 0. A thread that ends during the walk gives an empty text and
        // is not counted.
        if (task->d_name[0] != '.' &&
            contents_of(std::string("/proc/self/task/") + task->d_name + "/comm") == "append-prefetch\n")
            ++count;
    }
    if (tasks != nullptr)
        closedir(tasks);
    return count;
}

class prefetch_test : public posix_test {
  protected:
    void SetUp() override {
        // The base class goes first, so the folder exists for TearDown even when the test is
        // skipped on the next lines.
        posix_test::SetUp();
        if (under_qemu())
            GTEST_SKIP() << NO_NOWAIT_UNDER_QEMU;
    }
    // Files f0000 ... (from f<first>, in folder, which ends in '/') of 4000 bytes and more, out of
    // the page cache when cold.
    void make_tree(std::size_t files, bool cold, const std::string &folder = "", std::size_t first = 0) {
        // Each file is one byte longer than the one before, so its contents follow from its
        // number, and a file delivered under a wrong name is noticed.
        for (std::size_t index = first; index < first + files; ++index)
            make_file(folder + name_of(index), numbered_bytes(4000 + index));
        for (std::size_t index = first; cold && index < first + files; ++index)
            evict(path(folder + name_of(index)));
        if (cold) {
            // Some file systems, such as tmpfs, live in the page cache and cannot drop their
            // pages. The warming could not be observed there, so this is reported as a failure of
            // the set-up.
            ASSERT_FALSE(cached(path(folder + name_of(first + files - 1))))
                << "the file system here keeps files in the cache";
        }
    }
    static std::string name_of(std::size_t index) {
        char name[24]; // room for any index
        // Four digits with leading zeros make the byte order of the names the order of their
        // numbers, up to f9999. The tests rely on it when they work out which entries lie inside
        // the window.
        std::snprintf(name, sizeof name, "f%04zu", index);
        return name;
    }
    // Reads the entry the search is at, as the copy does; false when its bytes are not the file's.
    bool copy_entry(const WIN32_FIND_DATAA &found, const std::string &folder = "") const {
        // The search gives the bare name, so the folder has to be put in front of it again, with
        // its slash.
        HANDLE source = open_source(folder + found.cFileName);
        if (source == INVALID_HANDLE_VALUE)
            return false;
        std::string got;
        char piece[4096];
        DWORD count = 0;
        while (ReadFile(source, piece, sizeof piece, &count, nullptr) != FALSE && count != 0)
            got.append(piece, count);
        CloseHandle(source);
        // Skips the 'f' and reads the rest as a decimal number: "f0010" gives 10, so 4010 bytes
        // are expected. A name with another beginning would not fit here.
        return got == numbered_bytes(4000 + std::stoul(found.cFileName + 1));
    }
    static const prefetch *warming_of(HANDLE search) {
        // Looks inside the layer: the handle of a search is a pointer to its record. This works
        // only for a handle that FindFirstFileA gave and that has not been closed yet.
        return static_cast<search_record *>(search)->warming;
    }
};

TEST_F(prefetch_test, a_cold_tree_is_warmed_ahead_of_the_copy_within_its_window) {
    constexpr std::size_t FILES = 600;
    make_tree(FILES, true);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path("f*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // Stands for the entry the search is at. After the loop it is 10, and the entries checked
    // against the window are counted from there.
    std::size_t at = 0;
    for (; at < 10; ++at) {
        EXPECT_EQ(found.cFileName, name_of(at));
        EXPECT_TRUE(copy_entry(found)) << found.cFileName;
        ASSERT_EQ(FindNextFileA(search, &found), TRUE);
    }
    ASSERT_NE(warming_of(search), nullptr) << "reads that waited for the disk start the warming";
    EXPECT_GT(prefetch_workers(), 0u);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cached(path(name_of(at + 20))) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(cached(path(name_of(at + 20)))) << "an entry ahead of the copy is warmed";
    // The window is counted from the entry the copy is at, so the entry a full window and one more
    // ahead must still be out of memory, and the last file all the more.
    EXPECT_FALSE(cached(path(name_of(at + PREFETCH_WINDOW_FILES + 1)))) << "nothing beyond the window";
    EXPECT_FALSE(cached(path(name_of(FILES - 1))));
    do {
        EXPECT_EQ(found.cFileName, name_of(at));
        EXPECT_TRUE(copy_entry(found)) << found.cFileName;
        ++at;
    } while (FindNextFileA(search, &found) != FALSE);
    EXPECT_EQ(at, FILES);
    EXPECT_EQ(FindClose(search), TRUE);
    // Read right after the close, without waiting, so FindClose must return only once its workers
    // are gone.
    EXPECT_EQ(prefetch_workers(), 0u) << "the workers end with their search";
}

TEST_F(prefetch_test, the_warming_stops_a_window_past_the_copy) {
    make_tree(300, true);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path("f*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    ASSERT_NE(warming_of(search), nullptr);
    // The copy stays at its first entry: the last entry the workers may warm is a window past it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Entry 0 is the first of the window, so the last one it holds has the number
    // PREFETCH_WINDOW_FILES - 1.
    while (!cached(path(name_of(PREFETCH_WINDOW_FILES - 1))) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(cached(path(name_of(PREFETCH_WINDOW_FILES - 1))));
    // Waits a little longer so that a worker running past the window would have time to show
    // itself; without the pause the next check could pass just by being early.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(cached(path(name_of(PREFETCH_WINDOW_FILES))));
    EXPECT_EQ(FindClose(search), TRUE);
}

TEST_F(prefetch_test, the_window_moves_with_the_copy) {
    constexpr std::size_t FILES = 600;
    // Three windows are copied before the check, and the entry looked at lies 40 further on. Both
    // have to stay below FILES, so a larger window needs a larger tree.
    constexpr std::size_t COPIED = 3 * PREFETCH_WINDOW_FILES;
    make_tree(FILES, true);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path("f*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    for (std::size_t at = 0; at < COPIED; ++at) {
        EXPECT_TRUE(copy_entry(found)) << found.cFileName;
        ASSERT_EQ(FindNextFileA(search, &found), TRUE);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cached(path(name_of(COPIED + 40))) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(cached(path(name_of(COPIED + 40)))) << "the workers follow the copy past their first window";
    EXPECT_EQ(FindClose(search), TRUE);
}

TEST_F(prefetch_test, the_warming_reads_only_the_start_of_a_big_file) {
    make_tree(20, true);
    const std::string big = path(name_of(10));
    // Replaces the tenth file with one of 1 MiB. Writing it brought its pages back into memory, so
    // it has to be evicted again.
    make_file(name_of(10), numbered_bytes(std::size_t{1} << 20));
    evict(big);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path("f*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    ASSERT_NE(warming_of(search), nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cached(big) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(cached(big)) << "the start of the big file is warmed";
    // The search is closed before the rest of the file is looked at, so its workers can start no
    // further read. Only what they had already asked for can still arrive, and the loop below
    // gives that 100 ms.
    EXPECT_EQ(FindClose(search), TRUE);
    // A read ahead of the whole file would be in by now, or within a few milliseconds.
    bool rest_cached = false;
    for (int look = 0; look < 20 && !rest_cached; ++look) {
        // The page at 512 KiB, the middle of the file, stands for the part that is not to be
        // warmed.
        rest_cached = cached_at(big, off_t{512} * 1024);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(rest_cached) << "the copy's own reads take the rest";
}

TEST_F(prefetch_test, a_warm_tree_is_copied_without_it) {
    // Files that have just been written are still in the page cache, so leaving out the eviction
    // is enough to make the tree warm.
    make_tree(300, false);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path("f*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    do {
        EXPECT_TRUE(copy_entry(found)) << found.cFileName;
        // Checked at each entry, because the warming could start in the middle of the copy and not
        // just at its beginning.
        EXPECT_EQ(warming_of(search), nullptr) << "at " << found.cFileName;
    } while (FindNextFileA(search, &found) != FALSE);
    EXPECT_EQ(FindClose(search), TRUE);
    EXPECT_EQ(prefetch_workers(), 0u);
}

TEST_F(prefetch_test, a_search_closed_early_ends_its_workers) {
    make_tree(2000, true);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path("f*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // Three entries are enough to have the workers running, while nearly the whole tree is still
    // ahead of them when the search is closed.
    for (int copied = 0; copied < 3; ++copied) {
        EXPECT_TRUE(copy_entry(found));
        ASSERT_EQ(FindNextFileA(search, &found), TRUE);
    }
    EXPECT_NE(warming_of(search), nullptr);
    EXPECT_EQ(FindClose(search), TRUE);
    EXPECT_EQ(prefetch_workers(), 0u);
    EXPECT_FALSE(cached(path(name_of(1999)))) << "nothing past the window was touched";
}

TEST_F(prefetch_test, the_warming_never_opens_a_fifo) {
    make_tree(200, true);
    // The name sorts right after f0100 and before f0101, so the workers have to pass it on their
    // way. The dash also lets the loop below recognise it and leave it alone.
    ASSERT_EQ(mkfifo(path("f0100-fifo").c_str(), 0644), 0);
    // A writer waits in its open until something opens the FIFO for reading.
    pid_t writer = fork();
    if (writer == 0) {
        alarm(60); // never outlives a test that failed before letting it go
        // A child that is still waiting then does not keep the test run's own output open.
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        int descriptor = open(path("f0100-fifo").c_str(), O_WRONLY);
        _exit(descriptor >= 0 ? 0 : 1);
    }
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path("f*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    bool warmed = false;
    do {
        if (std::strchr(found.cFileName, '-') == nullptr) {
            EXPECT_TRUE(copy_entry(found)) << found.cFileName;
        }
        warmed = warmed || warming_of(search) != nullptr;
    } while (FindNextFileA(search, &found) != FALSE);
    EXPECT_EQ(FindClose(search), TRUE);
    EXPECT_TRUE(warmed);
    int status = 0;
    // With WNOHANG a result of 0 means that the child has not ended, so it still waits in its
    // open. An open for reading by the layer would have let it through.
    EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the FIFO was opened";
    // Opening for reading without blocking succeeds at once and completes the writer's open, so
    // the wait below can finish.
    int reader = open(path("f0100-fifo").c_str(), O_RDONLY | O_NONBLOCK); // lets the writer go
    waitpid(writer, &status, 0);
    close(reader);
}

// The listing saw a regular file; by the time the workers come to it, it is a FIFO.
TEST_F(prefetch_test, an_entry_that_became_a_fifo_after_the_listing_is_never_opened) {
    make_tree(300, true);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path("f*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    ASSERT_NE(warming_of(search), nullptr);
    // Beyond the window while the copy is at its first entry: no worker has come to it yet.
    const std::string replaced = name_of(250);
    // The name stays the same and only its kind changes, so the search goes on giving the entry
    // that it listed as a file.
    ASSERT_EQ(unlink(path(replaced).c_str()), 0);
    ASSERT_EQ(mkfifo(path(replaced).c_str(), 0644), 0);
    pid_t writer = fork();
    if (writer == 0) {
        alarm(60);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        int descriptor = open(path(replaced).c_str(), O_WRONLY); // waits for a reader
        _exit(descriptor >= 0 ? 0 : 1);
    }
    std::size_t at = 0;
    do {
        // The window now reaches past the FIFO: the workers are let come to it before the copy does.
        if (at == 165) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // Entry 260 comes after the FIFO at 250, so its being warm shows that the workers have
            // dealt with the FIFO. For this the window counted from 165 must reach 260, while from
            // entry 0 it must not reach 250; a change to the window's size has to respect both.
            while (!cached(path(name_of(260))) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_TRUE(cached(path(name_of(260)))) << "the workers went past the FIFO";
        }
        if (found.cFileName != replaced) {
            EXPECT_TRUE(copy_entry(found)) << found.cFileName;
        }
        ++at;
    } while (FindNextFileA(search, &found) != FALSE);
    EXPECT_EQ(FindClose(search), TRUE);
    int status = 0;
    pid_t ended = 0;
    // Gives the writer up to a second to end, 100 looks of 10 ms, because a process that was let
    // through needs a moment before waitpid can see it.
    for (int wait = 0; wait < 100 && ended == 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ended = waitpid(writer, &status, WNOHANG);
    }
    EXPECT_EQ(ended, 0) << "the FIFO was opened";
    int reader = open(path(replaced).c_str(), O_RDONLY | O_NONBLOCK); // lets the writer go
    waitpid(writer, &status, 0);
    close(reader);
}

// Folders d0, d1 ... of files each, cold, and a command line of one pattern for each.
class command_line_test : public prefetch_test {
  protected:
    static constexpr std::size_t FILES = 60;
    // Owns the text that arguments points into. The pointers are taken only after the last pattern
    // was added, since a growing vector moves its strings.
    std::vector<std::string> patterns;
    std::vector<char *> arguments;

    void make_folders(std::size_t folders) {
        for (std::size_t folder = 0; folder < folders; ++folder) {
            ASSERT_EQ(mkdir(path(folder_of(folder)).c_str(), 0755), 0);
            // The numbers run on from folder to folder: d0 holds f0000 to f0059 and d1 begins at
            // f0060. Every name occurs once, so a file taken from the wrong folder would be
            // noticed.
            make_tree(FILES, true, folder_of(folder), folder * FILES);
            patterns.push_back(path(folder_of(folder) + "f*"));
        }
        // Built like a real command line, so the patterns begin at index 2. The tests pass these
        // same pointers to FindFirstFileA.
        arguments = {const_cast<char *>("append"), const_cast<char *>("/out")};
        for (std::string &pattern : patterns)
            arguments.push_back(pattern.data());
        prefetch_note_arguments(static_cast<int>(arguments.size()), arguments.data());
    }
    void TearDown() override {
        // Withdraws the note while the strings still exist, so nothing goes on from a command line
        // of a test that is over.
        prefetch_note_arguments(0, nullptr);
        prefetch_test::TearDown();
    }
    static std::string folder_of(std::size_t folder) {
        return "d" + std::to_string(folder) + "/";
    }
    // Waits until the first page of a file is in the page cache, for at most 20 s.
    bool warmed_in_time(const std::string &name) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!cached(path(name)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Looks once more after the loop, so a page that came in just as the time ran out still
        // counts.
        return cached(path(name));
    }
};

TEST_F(command_line_test, the_workers_go_on_from_one_pattern_to_the_next) {
    constexpr std::size_t FOLDERS = 3;
    make_folders(FOLDERS);
    for (std::size_t folder = 0; folder < FOLDERS; ++folder) {
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA(arguments[2 + folder], &found);
        ASSERT_NE(search, INVALID_HANDLE_VALUE);
        // The workers that went on from the previous pattern, or the cold first entry of the first
        // folder, make the warming part of the search from its opening. No entry has been copied
        // yet.
        EXPECT_NE(warming_of(search), nullptr) << "warmed from the first entry of folder " << folder;
        std::size_t at = folder * FILES;
        do {
            EXPECT_EQ(found.cFileName, name_of(at));
            EXPECT_TRUE(copy_entry(found, folder_of(folder))) << found.cFileName;
            ++at;
        } while (FindNextFileA(search, &found) != FALSE);
        EXPECT_EQ(at, (folder + 1) * FILES);
        if (folder + 1 < FOLDERS) {
            // After folder 0 the counter stands at 60, so this waits for d1/f0060 while the search
            // of d0 is still open.
            EXPECT_TRUE(warmed_in_time(folder_of(folder + 1) + name_of(at)))
                << "the next pattern's first match is warmed before its search opens";
        }
        if (folder + 2 < FOLDERS) {
            // The workers go one pattern ahead and no further: after folder 0 this looks at
            // d2/f0120, which must still be cold.
            EXPECT_FALSE(cached(path(folder_of(folder + 2) + name_of(at + FILES)))) << "nor the pattern after it";
        }
        EXPECT_EQ(FindClose(search), TRUE);
        if (folder + 1 < FOLDERS) {
            // Closing a search ends the workers only when no pattern is left. Between two patterns
            // they have to survive, or the next one would start cold again.
            EXPECT_GT(prefetch_workers(), 0u) << "the workers wait for the next pattern's search";
        }
    }
    EXPECT_EQ(prefetch_workers(), 0u) << "the workers end with the last pattern's search";
}

TEST_F(command_line_test, the_next_folder_is_copied_as_its_search_finds_it_not_as_the_workers_did) {
    make_folders(2);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(arguments[2], &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    do
        EXPECT_TRUE(copy_entry(found, folder_of(0))) << found.cFileName;
    while (FindNextFileA(search, &found) != FALSE);
    // Makes sure that the workers have already listed the second folder. The changes below would
    // otherwise come first, and the test would show nothing.
    ASSERT_TRUE(warmed_in_time(folder_of(1) + name_of(FILES)));
    // Changed after the workers listed the folder and read its first file ahead.
    make_file(folder_of(1) + name_of(FILES), "rewritten");
    // The new file sorts right after the one it is named for, so it is expected in second place.
    // One file added and one removed leave the count at 60.
    make_file(folder_of(1) + name_of(FILES) + "-added", "added");
    ASSERT_EQ(unlink(path(folder_of(1) + name_of(FILES + 1)).c_str()), 0);
    EXPECT_EQ(FindClose(search), TRUE);

    // The search has to list the folder anew. A list taken over from the workers would lack the
    // added file and still hold the removed one, whose open below would then fail.
    search = FindFirstFileA(arguments[3], &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    std::vector<std::string> seen;
    do {
        seen.push_back(found.cFileName);
        HANDLE source = open_source(folder_of(1) + found.cFileName);
        ASSERT_NE(source, INVALID_HANDLE_VALUE) << found.cFileName;
        char piece[8192];
        DWORD count = 0;
        std::string got;
        while (ReadFile(source, piece, sizeof piece, &count, nullptr) != FALSE && count != 0)
            got.append(piece, count);
        CloseHandle(source);
        std::string name = found.cFileName;
        // The first file must give its new text and not the 4060 bytes that were read ahead; the
        // warming may only fill the page cache and never supply contents to the copy.
        std::string expected = name == name_of(FILES)              ? "rewritten"
                               : name == name_of(FILES) + "-added" ? "added"
                                                                   : numbered_bytes(4000 + std::stoul(name.substr(1)));
        EXPECT_EQ(got, expected) << name;
    } while (FindNextFileA(search, &found) != FALSE);
    EXPECT_EQ(FindClose(search), TRUE);
    ASSERT_EQ(seen.size(), FILES);
    EXPECT_EQ(seen[0], name_of(FILES));
    EXPECT_EQ(seen[1], name_of(FILES) + "-added");
    // f0061 was removed, so f0062 follows the added file.
    EXPECT_EQ(seen[2], name_of(FILES + 2)) << "the removed file is not among the matches";
    EXPECT_EQ(prefetch_workers(), 0u);
}

} // namespace
