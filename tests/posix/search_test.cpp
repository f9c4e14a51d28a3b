// The POSIX layer's searches and listings: the matches of a folder or of one name, their byte order, and the
// descriptors that searches and files give back.
#include "fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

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

// True when some entry of the folder has a position (d_off) that 32 bits cannot hold, as ext4's
// hashed folders give a 64-bit process, and qemu-user's 32-bit programs with it.
bool has_positions_past_32_bits(const std::string &folder) {
    int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    alignas(8) char entries[65536];
    bool past = false;
    long got;
    while (!past && (got = syscall(SYS_getdents64, descriptor, entries, sizeof entries)) > 0) {
        for (long at = 0; at < got;) {
            // struct linux_dirent64: d_ino, d_off, d_reclen, d_type, d_name
            std::int64_t position;
            unsigned short length;
            std::memcpy(&position, entries + at + 8, sizeof position);
            std::memcpy(&length, entries + at + 16, sizeof length);
            past = past || position > std::int64_t{0xffffffff} || position < 0;
            at += length;
        }
    }
    close(descriptor);
    return past;
}

// A 32-bit readdir without 64-bit positions fails at the first such entry, and the listing would end there.
TEST_F(posix_test, a_folder_whose_entries_have_positions_past_32_bits_is_listed_whole) {
    names made;
    for (int n = 0; n < 300; ++n)
        made.push_back(std::string(1, 'f').append(std::to_string(1000 + n)));
    for (const std::string &name : made)
        make_file(name);
    if (!has_positions_past_32_bits(root))
        GTEST_SKIP() << "the file system of " << root << " gives this process no position past 32 bits";
    EXPECT_EQ(search(path("f*")), made);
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

TEST_F(posix_test, a_pattern_in_the_root_directory_lists_the_root) {
    if (under_qemu())
        GTEST_SKIP() << "qemu-user -L lists its library prefix for the root directory, not the root";
    const std::string top = root.substr(1, root.find('/', 1) - 1); // the folder the test's own is in
    names found = search("/" + top + "*");
    EXPECT_NE(std::find(found.begin(), found.end(), top + "/"), found.end()) << "/" << top << " among the matches";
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

struct order_case {
    const char *name;
    std::vector<std::string> sorted; // the names, in the order a search must return them
};

void PrintTo(const order_case &c, std::ostream *out) {
    *out << c.name;
}

class search_order : public posix_test, public testing::WithParamInterface<order_case> {};

// The sort compares the first 8 bytes of each name as a number, then the rest of the names.
TEST_P(search_order, names_that_share_their_first_8_bytes_come_in_byte_order) {
    const std::vector<std::string> &sorted = GetParam().sorted;
    for (std::size_t index = sorted.size(); index-- > 0;)
        make_file(sorted[(index + sorted.size() / 2) % sorted.size()]); // neither in order nor reversed
    names found = search(path("*"));
    found.erase(std::remove_if(found.begin(), found.end(), [](const std::string &n) { return n.back() == '/'; }),
                found.end());
    EXPECT_EQ(found, sorted);
}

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
    std::size_t count = 0;
    DIR *listing = opendir("/proc/self/fd");
    while (dirent *entry = listing != nullptr ? readdir(listing) : nullptr)
        count += entry->d_name[0] != '.';
    if (listing != nullptr)
        closedir(listing);
    return count - 1; // the listing's own
}

struct repeated_case {
    const char *name;
    std::size_t names;      // files in the folder, each of 3 bytes
    std::size_t each_given; // the times that the folder gives each name
};

void PrintTo(const repeated_case &c, std::ostream *out) {
    *out << c.name;
}

class repeated_names : public posix_test, public testing::WithParamInterface<repeated_case> {};

// A folder may give a name more than once: twice when it changes while it is read (a name removed and
// made again), again and again on a network file system whose listing starts over. The search gives
// each name as often as the folder did, side by side, in the byte order of the rest. Equal names are
// the one case where the sort meets the same first 8 bytes with a name that ended among them, and the
// sort must hold neither before the other there.
TEST_P(repeated_names, a_name_that_the_folder_gives_again_comes_again_in_byte_order) {
    const repeated_case &c = GetParam();
    names sorted;
    for (std::size_t number = 0; number < c.names; ++number) {
        std::string name = std::to_string(100 + number * 7 % c.names);
        make_file(name);
        sorted.push_back(name);
    }
    std::sort(sorted.begin(), sorted.end());
    names expected;
    for (const std::string &name : sorted)
        expected.insert(expected.end(), c.each_given, name);
    readdir_gives_each = c.each_given;
    names found = search(path("1*"));
    readdir_gives_each = 0;
    EXPECT_EQ(found, expected);
}

INSTANTIATE_TEST_SUITE_P(table, repeated_names,
                         testing::Values(repeated_case{"every_name_twice", 40, 2},
                                         repeated_case{"one_name_again_and_again", 1, 40},
                                         repeated_case{"a_few_names_again_and_again", 3, 20}),
                         [](const testing::TestParamInfo<repeated_case> &info) { return info.param.name; });

TEST_F(posix_test, searches_and_files_give_back_every_descriptor_they_take) {
    make_file("small", numbered_bytes(3000));
    make_file("big", numbered_bytes(BIG_SOURCE));
    make_file("huge", numbered_bytes(SPLICED_SOURCE));
    const std::size_t before = open_descriptors();
    for (int round = 0; round < 20; ++round) {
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
            copy_in_kernel(source, output);
            copy_by_reads(source, output);
            EXPECT_EQ(CloseHandle(source), TRUE);
            EXPECT_EQ(CloseHandle(output), TRUE);
        }
        HANDLE held = open_output("out");
        EXPECT_EQ(open_source("out"), INVALID_HANDLE_VALUE) << "refused while the output is held";
        EXPECT_EQ(DeleteFileA(path("out").c_str()), FALSE);
        CloseHandle(held);
        EXPECT_EQ(DeleteFileA(path("out").c_str()), TRUE);
    }
    EXPECT_EQ(open_descriptors(), before);
}

// Makes fcntl's F_GETFL fail with ENOMEM; true when it does. The C library asks it before it reads a
// folder from a descriptor (fdopendir), which then fails as when there is no room for its buffer.
bool refuse_descriptor_modes() {
#ifdef SYS_fcntl64
    if (!refuse_system_calls({{SYS_fcntl, F_GETFL}, {SYS_fcntl64, F_GETFL}}, ENOMEM))
        return false;
#else
    if (!refuse_system_calls({{SYS_fcntl, F_GETFL}}, ENOMEM))
        return false;
#endif
    errno = 0;
    return fcntl(STDERR_FILENO, F_GETFL) < 0 && errno == ENOMEM;
}

struct unread_folder_case {
    const char *name;
    const char *pattern; // in the test's folder, which is the current directory
    bool whole_path;     // given with the test folder's path in front
};

void PrintTo(const unread_folder_case &c, std::ostream *out) {
    *out << c.name;
}

class unread_folders : public posix_test, public testing::WithParamInterface<unread_folder_case> {};

// A folder that opens but cannot be read as a listing matches nothing, and its search gives back
// the descriptor it opened: many such searches leave the next open the descriptor it had before.
TEST_P(unread_folders, a_search_of_a_folder_that_cannot_be_read_gives_back_its_descriptor) {
    if (under_qemu())
        GTEST_SKIP() << NO_SECCOMP_UNDER_QEMU;
    make_file("a.txt");
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    make_file("sub/b.txt");
    constexpr int SEARCHES = 20;
    const std::string pattern = GetParam().whole_path ? path(GetParam().pattern) : GetParam().pattern;
    pid_t child = fork();
    if (child == 0) {
        if (chdir(root.c_str()) != 0 || !refuse_descriptor_modes())
            _exit(100);
        const int before = lowest_free_descriptor();
        bool matched = false;
        for (int search = 0; search < SEARCHES; ++search) {
            WIN32_FIND_DATAA found;
            HANDLE handle = FindFirstFileA(pattern.c_str(), &found);
            if (handle != INVALID_HANDLE_VALUE) {
                matched = true;
                FindClose(handle);
            }
        }
        if (matched)
            _exit(101);
        _exit(lowest_free_descriptor() - before); // 0 when every descriptor came back
    }
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100) << "the child could not refuse F_GETFL";
    ASSERT_NE(WEXITSTATUS(status), 101) << "a folder that cannot be read matched";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "how far " << SEARCHES << " searches moved the lowest free descriptor up";
}

INSTANTIATE_TEST_SUITE_P(table, unread_folders,
                         testing::Values(unread_folder_case{"the_current_directory", "*.txt", false},
                                         unread_folder_case{"a_folder_in_it", "sub/*.txt", false},
                                         unread_folder_case{"a_folder_by_its_whole_path", "sub/*.txt", true}),
                         [](const testing::TestParamInfo<unread_folder_case> &info) { return info.param.name; });

// Runs a shell command; gives whether it ended with 0, and what it wrote to standard output and error.
bool run_command(const std::string &command, std::string *said) {
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return false;
    char piece[256];
    std::size_t got;
    while ((got = std::fread(piece, 1, sizeof piece, pipe)) > 0)
        said->append(piece, got);
    return pclose(pipe) == 0;
}

// A name of CJK characters after a first part: each character one UTF-16 unit and 3 bytes of UTF-8.
std::string cjk_name(const std::string &first, std::size_t characters) {
    std::string name = first;
    for (std::size_t count = 0; count < characters; ++count)
        name += "\xe4\xb8\x80"; // U+4E00
    return name;
}

// The test's folder x on exFAT through exfat-fuse, from an image in the test's own folder: its names run
// to 255 UTF-16 units, up to 765 bytes, where ext4 and tmpfs stop at 255.
class exfat_folder : public posix_test {
  protected:
    std::string mounted;

    void SetUp() override {
        posix_test::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "a loop mount of an exFAT image needs root";
        const std::string image = path("exfat.img");
        make_file("exfat.img");
        ASSERT_EQ(truncate(image.c_str(), 8 << 20), 0);
        ASSERT_EQ(mkdir(path("x").c_str(), 0755), 0);
        std::string said;
        const std::string tools = "PATH=\"$PATH:/sbin:/usr/sbin\" "; // Debian keeps mkfs.exfat in /usr/sbin
        if (!run_command(tools + "mkfs.exfat '" + image + "' >/dev/null", &said))
            GTEST_SKIP() << "cannot make an exFAT image (mkfs.exfat, of exfatprogs): " << said;
        if (!run_command("mount -o loop -t exfat-fuse '" + image + "' '" + path("x") + "'", &said))
            GTEST_SKIP() << "cannot mount an exFAT image through exfat-fuse and a loop device: " << said;
        mounted = path("x");
    }
    void TearDown() override {
        std::string said;
        if (!mounted.empty()) {
            EXPECT_TRUE(run_command("umount '" + mounted + "'", &said)) << said;
        }
        posix_test::TearDown();
    }
};

// A name longer than KERNEL32's 259 bytes comes through the search record whole, listed or looked up,
// and opens its own file, never the one that its first 259 bytes name.
TEST_F(exfat_folder, names_past_259_bytes_come_through_the_search_record_whole) {
    const names made = {cjk_name("a", 86), cjk_name("a", 100), cjk_name("", 255)}; // 259, 301 and 765 bytes
    for (const std::string &name : made)
        make_file("x/" + name, std::to_string(name.size()));
    names listed = search(path("x/*"));
    listed.erase(std::remove_if(listed.begin(), listed.end(), [](const std::string &n) { return n.back() == '/'; }),
                 listed.end());
    EXPECT_EQ(listed, made);
    for (std::size_t at = 0; at < made.size(); ++at) {
        const std::string bytes = std::to_string(made[at].size());
        names looked_up = search(path("x/" + made[at]));
        EXPECT_EQ(looked_up, names{made[at]}) << "the name of " << bytes << " bytes looked up";
        for (const std::string &found : {at < listed.size() ? listed[at] : "", looked_up.empty() ? "" : looked_up[0]}) {
            HANDLE source = open_source("x/" + found);
            ASSERT_NE(source, INVALID_HANDLE_VALUE) << "the name found for the one of " << bytes << " bytes";
            EXPECT_EQ(read_to_end(source), bytes)
                << "the file opened by the name found for the one of " << bytes << " bytes";
            CloseHandle(source);
        }
    }
}

} // namespace
