// The POSIX layer's calls on the page cache: what they say of a file and what they ask of the kernel,
// whichever descriptor the file opens as, and that they give it back.
#include "cold.h"
#include "fixture.h"
#include "posix/page_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

enum class page_call { first_byte_cached, warm };

struct page_cache_case {
    const char *name;
    page_call call;
    bool cold;    // the file is out of the page cache, else in it
    bool at_zero; // descriptor 0 is free, so that the call's open gets it
};

void PrintTo(const page_cache_case &c, std::ostream *out) {
    *out << c.name;
}

class page_cache_calls : public posix_test, public testing::WithParamInterface<page_cache_case> {
  protected:
    void SetUp() override {
        posix_test::SetUp();
        if (under_qemu())
            GTEST_SKIP() << NO_NOWAIT_UNDER_QEMU;
    }
};

// What the child saw, in the bits of its exit status.
constexpr int ANSWER = 3;        // the cache_state that first_byte_cached gave
constexpr int KEPT = 4;          // the call kept the descriptor it opened
constexpr int NOT_READ_IN = 8;   // after warm, no page of the file is in the page cache
constexpr int NO_CACHESTAT = 16; // the kernel cannot count the pages being read in
constexpr int NOT_SET_UP = 100;  // the child could not free descriptor 0 or open the folder

// A descriptor is a descriptor, 0 too: the file a call opens is looked at, or warmed, and closed
// whichever number it gets; a cold file is cold, a cached one warm, and warm asks the kernel to
// read a cold one in.
TEST_P(page_cache_calls, a_file_opened_as_any_descriptor_is_told_or_warmed_and_closed) {
    const page_cache_case &c = GetParam();
    // Where no file leaves the page cache (a tmpfs), none is cold, and a look at one says unknown.
    if (std::string why = why_never_cold(root); !why.empty())
        GTEST_SKIP() << why;
    make_file("f", numbered_bytes(20000));
    if (c.cold) {
        evict(path("f"));
        ASSERT_FALSE(cached(path("f"))) << "the file system here keeps files in the cache";
    } else {
        ASSERT_EQ(contents_of(path("f")).size(), 20000u);
    }
    const std::string name = path("f");
    pid_t child = fork();
    if (child == 0) {
        int folder = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int directory = folder < 0 ? -1 : fcntl(folder, F_DUPFD_CLOEXEC, 10); // above the standard three
        if (folder >= 0)
            close(folder);
        if (c.at_zero)
            close(STDIN_FILENO);
        else if (fcntl(STDIN_FILENO, F_GETFD) < 0 && open("/dev/null", O_RDONLY) != STDIN_FILENO)
            _exit(NOT_SET_UP);
        const int opens_as = lowest_free_descriptor();
        if (directory < 0 || (opens_as == 0) != c.at_zero)
            _exit(NOT_SET_UP);
        int seen = 0;
        if (c.call == page_call::first_byte_cached)
            seen = static_cast<int>(first_byte_cached(directory, "f"));
        else
            warm(directory, "f");
        if (lowest_free_descriptor() != opens_as)
            seen |= KEPT;
        if (c.call == page_call::warm) {
            long pages = pages_in_cache(name);
            seen |= pages < 0 ? NO_CACHESTAT : pages == 0 ? NOT_READ_IN : 0;
        }
        _exit(seen);
    }
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    const int seen = WEXITSTATUS(status);
    ASSERT_NE(seen, NOT_SET_UP) << "the child could not set descriptor 0 as the case needs";
    if (c.call == page_call::first_byte_cached) {
        const cache_state expected = c.cold ? cache_state::cold : cache_state::warm;
        EXPECT_EQ(seen & ANSWER, static_cast<int>(expected))
            << "first_byte_cached said " << (seen & ANSWER) << " (cold " << static_cast<int>(cache_state::cold)
            << ", warm " << static_cast<int>(cache_state::warm) << ", unknown "
            << static_cast<int>(cache_state::unknown) << ")";
    }
    EXPECT_EQ(seen & KEPT, 0) << "the call kept the descriptor it opened";
    EXPECT_EQ(seen & NOT_READ_IN, 0) << "warm did not ask the kernel to read the file in";
    if ((seen & NO_CACHESTAT) != 0)
        GTEST_SKIP() << "this kernel has no cachestat (Linux 6.5), which shows a read asked for before it ends";
}

INSTANTIATE_TEST_SUITE_P(
    table, page_cache_calls,
    testing::Values(
        page_cache_case{"a_cold_file_looked_at_as_descriptor_0", page_call::first_byte_cached, true, true},
        page_cache_case{"a_cached_file_looked_at_as_descriptor_0", page_call::first_byte_cached, false, true},
        page_cache_case{"a_cold_file_looked_at_with_descriptor_0_taken", page_call::first_byte_cached, true, false},
        page_cache_case{"a_cold_file_warmed_as_descriptor_0", page_call::warm, true, true},
        page_cache_case{"a_cold_file_warmed_with_descriptor_0_taken", page_call::warm, true, false}),
    [](const testing::TestParamInfo<page_cache_case> &info) { return info.param.name; });

} // namespace
