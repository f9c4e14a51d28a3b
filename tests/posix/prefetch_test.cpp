// The POSIX layer's prefetch of cold trees: its window, its start and end, what it never opens, and how it
// goes on from one pattern to the next.
#include "cold.h"
#include "fixture.h"
#include "posix/files.h"
#include "posix/page_cache.h"
#include "posix/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The prefetch workers alive in this process, by the name they give themselves.
std::size_t prefetch_workers() {
    std::size_t count = 0;
    DIR *tasks = opendir("/proc/self/task");
    while (dirent *task = tasks != nullptr ? readdir(tasks) : nullptr) {
        if (task->d_name[0] != '.' &&
            contents_of(std::string("/proc/self/task/") + task->d_name + "/comm") == "append-prefetch\n")
            ++count;
    }
    if (tasks != nullptr)
        closedir(tasks);
    return count;
}

// The same once some worker has named itself, which it does first thing after its start; waits at
// most 20 s for one, and gives 0 when none comes.
std::size_t started_prefetch_workers() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::size_t count = prefetch_workers();
    while (count == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        count = prefetch_workers();
    }
    return count;
}

// The same once the workers that were joined have left the process's task list, which the kernel
// empties a moment after a join returns; waits at most 20 s, and gives those still there.
std::size_t ended_prefetch_workers() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::size_t count = prefetch_workers();
    while (count > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        count = prefetch_workers();
    }
    return count;
}

// The open descriptors whose files are in folder.
std::size_t open_in(const std::string &folder) {
    std::size_t count = 0;
    DIR *listed = opendir("/proc/self/fd");
    while (dirent *entry = listed != nullptr ? readdir(listed) : nullptr) {
        char target[4096];
        ssize_t length = readlinkat(dirfd(listed), entry->d_name, target, sizeof target);
        if (length > 0 && std::string(target, static_cast<std::size_t>(length)).rfind(folder + "/", 0) == 0)
            ++count;
    }
    if (listed != nullptr)
        closedir(listed);
    return count;
}

// Waits at most 20 s for a condition, and gives it.
template <typename condition>
bool in_time(condition holds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!holds() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return holds();
}

class prefetch_test : public posix_test {
  protected:
    void SetUp() override {
        posix_test::SetUp();
        prefetch_reset(); // whatever a test before left: each test starts with the run's pool
        if (under_qemu())
            GTEST_SKIP() << NO_NOWAIT_UNDER_QEMU;
        if (std::string why = why_never_cold(root); !why.empty())
            GTEST_SKIP() << why;
    }
    void TearDown() override {
        warm_holds_open = 0;
        prefetch_reset();
        posix_test::TearDown();
    }
    // Files f0000 ... (from f<first>, in folder, which ends in '/') of 4000 bytes and more, every one
    // out of the page cache when cold.
    void make_tree(std::size_t files, bool cold, const std::string &folder = "", std::size_t first = 0) {
        for (std::size_t index = first; index < first + files; ++index)
            make_file(folder + name_of(index), numbered_bytes(4000 + index));
        // A page that the kernel did not drop (one still on its way to the disk) is dropped again.
        std::size_t still_cached = cold ? files : 0;
        for (int round = 0; round < 5 && still_cached > 0; ++round) {
            still_cached = 0;
            for (std::size_t index = first; index < first + files; ++index) {
                if (cached(path(folder + name_of(index)))) {
                    evict(path(folder + name_of(index)));
                    ++still_cached;
                }
            }
        }
        for (std::size_t index = first; cold && index < first + files; ++index)
            ASSERT_FALSE(cached(path(folder + name_of(index)))) << name_of(index) << " stays in the page cache";
    }
    static std::string name_of(std::size_t index) {
        char name[24]; // room for any index
        std::snprintf(name, sizeof name, "f%04zu", index);
        return name;
    }
    // Reads the entry the search is at, as the copy does; false when its bytes are not the file's.
    bool copy_entry(const WIN32_FIND_DATAA &found, const std::string &folder = "") const {
        HANDLE source = open_source(folder + found.cFileName);
        if (source == INVALID_HANDLE_VALUE)
            return false;
        std::string got;
        char piece[4096];
        DWORD count = 0;
        while (ReadFile(source, piece, sizeof piece, &count, nullptr) != FALSE && count != 0)
            got.append(piece, count);
        CloseHandle(source);
        return got == numbered_bytes(4000 + std::stoul(found.cFileName + 1));
    }
    // Whether the run's workers warm a search's listing.
    static bool warming(HANDLE search) {
        return static_cast<search_record *>(search)->warming.warmed;
    }
    // Why a search of a cold tree may not have started the workers, for a failure's message.
    std::string why_not_warming(const std::string &first = "f0000") const {
        return std::string("its first entry ") + (cached(path(first)) ? "was in the page cache" : "was cold") +
               (prefetch_starved() ? ", and the prefetch had starved" : "");
    }
};

TEST_F(prefetch_test, a_cold_tree_is_warmed_ahead_of_the_copy_within_its_window) {
    constexpr std::size_t FILES = 600;
    make_tree(FILES, true);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path("f*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    std::size_t at = 0;
    for (; at < 10; ++at) {
        EXPECT_EQ(found.cFileName, name_of(at));
        EXPECT_TRUE(copy_entry(found)) << found.cFileName;
        ASSERT_EQ(FindNextFileA(search, &found), TRUE);
    }
    ASSERT_TRUE(warming(search)) << "reads that waited for the disk start the warming";
    EXPECT_GT(started_prefetch_workers(), 0u);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cached(path(name_of(at + 20))) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(cached(path(name_of(at + 20)))) << "an entry ahead of the copy is warmed";
    EXPECT_FALSE(cached(path(name_of(at + PREFETCH_WINDOW_FILES + 1)))) << "nothing beyond the window";
    EXPECT_FALSE(cached(path(name_of(FILES - 1))));
    do {
        EXPECT_EQ(found.cFileName, name_of(at));
        EXPECT_TRUE(copy_entry(found)) << found.cFileName;
        ++at;
    } while (FindNextFileA(search, &found) != FALSE);
    EXPECT_EQ(at, FILES);
    EXPECT_EQ(FindClose(search), TRUE);
    EXPECT_EQ(ended_prefetch_workers(), 0u) << "the workers end with their search";
}

// The descriptors open in this process below a number: those that take the room a limit gives (one
// may be open above it, as a test runner's).
rlim_t open_descriptors(rlim_t below = RLIM_INFINITY) {
    rlim_t count = 0;
    DIR *listed = opendir("/proc/self/fd");
    while (dirent *entry = listed != nullptr ? readdir(listed) : nullptr) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(listed) &&
            static_cast<rlim_t>(std::atoi(entry->d_name)) < below)
            ++count;
    }
    if (listed != nullptr)
        closedir(listed);
    return count;
}

// The limit that leaves room descriptors free: as many more than those open below it.
rlim_t limit_with_room(rlim_t room) {
    rlim_t limit = open_descriptors() + room;
    for (rlim_t below = 0; below != limit;) {
        below = limit;
        limit = open_descriptors(below) + room;
    }
    return limit;
}

// Sets the soft limit on open descriptors; gives the old one.
rlim_t limit_descriptors(rlim_t most) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlim_t old = limit.rlim_cur;
    limit.rlim_cur = most;
    setrlimit(RLIMIT_NOFILE, &limit);
    return old;
}

// What may open beside the workers, as each room states it: the copy's output and source and the
// kernel copy's pipe, and the next pattern's listing.
constexpr rlim_t KEPT_FOR_THE_COPY = 2 * HANDLE_DESCRIPTORS + KERNEL_COPY_DESCRIPTORS + LISTING_DESCRIPTORS;

// Beside the descriptors open when a cold tree's search starts (its listing's among them), the
// workers take only what the soft limit leaves once the copy's are kept.
TEST_F(prefetch_test, the_workers_are_as_many_as_the_descriptor_limit_leaves_room_for) {
    make_tree(300, true);
    for (rlim_t room : {rlim_t{0}, rlim_t{1}, rlim_t{3}, rlim_t{8}, rlim_t{40}}) {
        SCOPED_TRACE(std::to_string(room) + " descriptors of room");
        std::size_t workers = std::min<std::size_t>(room / PAGE_CACHE_DESCRIPTORS, 8);
        WIN32_FIND_DATAA found;
        HANDLE search = INVALID_HANDLE_VALUE;
        // The last round's workers may have asked for pages that reach the cache only after they are
        // dropped, and a first entry found warm starts nothing: drop them again and search again.
        for (int again = 0; again < 3 && (again == 0 || (workers > 0 && !warming(search))); ++again) {
            if (search != INVALID_HANDLE_VALUE) {
                FindClose(search);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            for (std::size_t index = 0; index < 300; ++index)
                evict(path(name_of(index)));
            // The search's own listing takes its descriptors too.
            rlim_t old = limit_descriptors(limit_with_room(LISTING_DESCRIPTORS + KEPT_FOR_THE_COPY + room));
            search = FindFirstFileA(path("f*").c_str(), &found);
            limit_descriptors(old);
            ASSERT_NE(search, INVALID_HANDLE_VALUE);
        }
        EXPECT_EQ(warming(search), workers > 0) << why_not_warming();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (prefetch_workers() < workers && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(prefetch_workers(), workers);
        EXPECT_EQ(FindClose(search), TRUE);
        EXPECT_EQ(ended_prefetch_workers(), 0u);
    }
}

// A worker that meets EMFILE all the same (the limit lowered under a running prefetch) makes every
// worker stop opening, and the copy's next entry wait until each has closed its file, so that the
// copy's opens never find the last descriptor taken. In a child process: the run's prefetch opens
// nothing more once that has happened.
TEST_F(prefetch_test, once_a_worker_finds_no_descriptor_none_opens_again_and_the_copy_opens_each_entry) {
    constexpr std::size_t FILES = 800;
    make_tree(FILES, true);
    pid_t child = fork();
    if (child == 0) {
        alarm(60);
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA(path("f*").c_str(), &found);
        // On a loaded machine the first entries may be back in the page cache by now (the search looks
        // at them, finds them warm and starts nothing): drop them again and search again.
        for (int again = 0; again < 3 && search != INVALID_HANDLE_VALUE && !warming(search); ++again) {
            FindClose(search);
            for (std::size_t index = 0; index < FILES; ++index)
                evict(path(name_of(index)));
            search = FindFirstFileA(path("f*").c_str(), &found);
        }
        if (search == INVALID_HANDLE_VALUE || !warming(search))
            _exit(1);
        hint_next_pattern(search, path("f*").c_str()); // the workers are kept for a search of it
        // The workers have warmed the window and wait at its end, holding no file (a worker that held
        // one could open the next in the descriptor it let go of).
        if (!in_time([&] { return cached(path(name_of(PREFETCH_WINDOW_FILES - 1))) && open_in(root) == 0; }))
            _exit(6);
        // No descriptor left: the workers' next opens fail, and the copy moves on without opening.
        rlim_t old = limit_descriptors(limit_with_room(0));
        std::size_t at = 0;
        for (; at < 2 * PREFETCH_WINDOW_FILES; ++at)
            FindNextFileA(search, &found);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!prefetch_starved() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!prefetch_starved())
            _exit(2);
        // Room again, and the copy two windows on: no worker warms what lies ahead of it.
        limit_descriptors(old);
        for (std::size_t moved = 0; moved < 2 * PREFETCH_WINDOW_FILES; ++moved, ++at)
            FindNextFileA(search, &found);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (cached(path(name_of(at + 20))))
            _exit(5);
        // From here no worker holds a descriptor: one of room is the copy's, every time.
        limit_descriptors(limit_with_room(1));
        do {
            if (!copy_entry(found))
                _exit(3);
        } while (FindNextFileA(search, &found) != FALSE);
        if (FindClose(search) != TRUE)
            _exit(4);
        // Room again, and the next search hands the waiting workers its listing: none opens a file.
        limit_descriptors(old);
        warm_holds_open = 1;
        search = FindFirstFileA(path("f*").c_str(), &found);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (warm_holds_open != 1)
            _exit(7);
        _exit(search != INVALID_HANDLE_VALUE && FindClose(search) == TRUE ? 0 : 4);
    }
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "the cold tree started no workers";
    EXPECT_NE(WEXITSTATUS(status), 6) << "the workers did not warm the window, or kept a file open";
    EXPECT_NE(WEXITSTATUS(status), 2) << "no worker took the failed open as the want of a descriptor";
    EXPECT_NE(WEXITSTATUS(status), 5) << "a worker opened a file after one found no descriptor";
    EXPECT_NE(WEXITSTATUS(status), 3) << "an open of the copy found no descriptor";
    EXPECT_NE(WEXITSTATUS(status), 7) << "a worker opened a file of the next search after one found no descriptor";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The highest descriptor open in this process.
int highest_open() {
    int highest = -1;
    DIR *listed = opendir("/proc/self/fd");
    while (dirent *entry = listed != nullptr ? readdir(listed) : nullptr) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(listed))
            highest = std::max(highest, std::atoi(entry->d_name));
    }
    if (listed != nullptr)
        closedir(listed);
    return highest;
}

// Takes every free descriptor below limit (on /dev/null), so that an open under that limit finds none.
void take_free_below(int limit) {
    for (int taken = open("/dev/null", O_RDONLY | O_CLOEXEC); taken >= 0;
         taken = open("/dev/null", O_RDONLY | O_CLOEXEC)) {
        if (taken >= limit) {
            close(taken);
            return;
        }
    }
}

// A worker holds its file open (a slow disk) while the others find no descriptor: the copy's next
// entry waits until that file is closed, so that the descriptor it held is there for the copy's
// open. In a child process, as the test before.
TEST_F(prefetch_test, once_a_worker_finds_no_descriptor_the_copy_waits_for_the_files_the_workers_hold) {
    make_tree(800, true);
    pid_t child = fork();
    if (child == 0) {
        alarm(60);
        // The slow disk, started while descriptors are left (a sanitizer's runtime may need one as a
        // thread starts): 300 ms after it is told, it lets the held file go.
        std::atomic<bool> told{false};
        std::thread slow_disk([&told] {
            while (!told)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            warm_holds_open = 0;
        });
        slow_disk.detach();
        warm_holds_open = 1;
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA(path("f*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE || !warming(search))
            _exit(1);
        // The other workers have warmed the window and wait at its end, holding no file.
        if (!in_time([&] {
                return warm_holds_open == 2 && cached(path(name_of(PREFETCH_WINDOW_FILES - 1))) && open_in(root) == 1;
            }))
            _exit(2);
        // Every descriptor below the limit taken, the held one among them; then the copy moves on, and
        // the other workers, which waited at the window's end, find none.
        const int limit = highest_open() + 1;
        take_free_below(limit);
        rlim_t old = limit_descriptors(static_cast<rlim_t>(limit));
        auto *record = static_cast<search_record *>(search);
        prefetch_copy_at(&record->warming, record->matches, 2 * PREFETCH_WINDOW_FILES);
        if (!in_time([] { return prefetch_starved(); }))
            _exit(3);
        limit_descriptors(old);
        // The other workers have closed their files; the held one's descriptor is then the last below the limit.
        if (!in_time([&] { return open_in(root) == 1; }))
            _exit(4);
        take_free_below(limit);
        limit_descriptors(static_cast<rlim_t>(limit));
        told = true;
        FindNextFileA(search, &found);
        bool copied = copy_entry(found);
        _exit(copied ? 0 : 5);
    }
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "the cold tree started no workers";
    EXPECT_NE(WEXITSTATUS(status), 2) << "no worker came to hold a file while the others warmed the window";
    EXPECT_NE(WEXITSTATUS(status), 3) << "no worker took the failed open as the want of a descriptor";
    EXPECT_NE(WEXITSTATUS(status), 4) << "the workers that found no descriptor kept a file open";
    EXPECT_NE(WEXITSTATUS(status), 5) << "the copy's open found the last descriptor held by a worker";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(prefetch_test, the_warming_stops_a_window_past_the_copy) {
    make_tree(300, true);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path("f*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(warming(search)) << why_not_warming();
    // The copy stays at its first entry: the last entry the workers may warm is a window past it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cached(path(name_of(PREFETCH_WINDOW_FILES - 1))) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(cached(path(name_of(PREFETCH_WINDOW_FILES - 1))));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(cached(path(name_of(PREFETCH_WINDOW_FILES))));
    EXPECT_EQ(FindClose(search), TRUE);
}

// The copy outran the workers (its files were warm, say): they go on from where it is, never behind
// it, and their window's two ends move with it.
TEST_F(prefetch_test, the_workers_go_on_from_a_copy_that_outran_them) {
    constexpr std::size_t AT = 2 * PREFETCH_WINDOW_FILES;
    make_tree(600, true);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path("f*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(warming(search)) << why_not_warming();
    ASSERT_TRUE(in_time([&] { return cached(path(name_of(PREFETCH_WINDOW_FILES - 1))); }));
    // The workers wait at their window's end; the copy's next move is past it in one step, as the
    // search's moves add up between two that the workers are told of.
    auto *record = static_cast<search_record *>(search);
    prefetch_copy_at(&record->warming, record->matches, AT);
    EXPECT_TRUE(in_time([&] { return cached(path(name_of(AT + PREFETCH_WINDOW_FILES - 1))); }))
        << "the workers warm the window ahead of where the copy is";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(cached(path(name_of(AT + PREFETCH_WINDOW_FILES)))) << "nothing past the window";
    EXPECT_FALSE(cached(path(name_of(AT)))) << "the entry the copy is at is the copy's to read";
    for (std::size_t passed = PREFETCH_WINDOW_FILES; passed < AT; ++passed)
        EXPECT_FALSE(cached(path(name_of(passed)))) << "the copy had passed " << name_of(passed);
    EXPECT_EQ(FindClose(search), TRUE);
}

TEST_F(prefetch_test, the_window_moves_with_the_copy) {
    constexpr std::size_t FILES = 600;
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
    make_file(name_of(10), numbered_bytes(std::size_t{1} << 20));
    evict(big);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path("f*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(warming(search)) << why_not_warming();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cached(big) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(cached(big)) << "the start of the big file is warmed";
    EXPECT_EQ(FindClose(search), TRUE);
    // A read ahead of the whole file would be in by now, or within a few milliseconds.
    bool rest_cached = false;
    for (int look = 0; look < 20 && !rest_cached; ++look) {
        rest_cached = cached(big, off_t{512} * 1024);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(rest_cached) << "the copy's own reads take the rest";
}

TEST_F(prefetch_test, a_warm_tree_is_copied_without_it) {
    make_tree(300, false);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path("f*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    do {
        EXPECT_TRUE(copy_entry(found)) << found.cFileName;
        EXPECT_FALSE(warming(search)) << "at " << found.cFileName;
    } while (FindNextFileA(search, &found) != FALSE);
    EXPECT_EQ(FindClose(search), TRUE);
    EXPECT_EQ(ended_prefetch_workers(), 0u);
}

TEST_F(prefetch_test, a_search_closed_early_ends_its_workers) {
    make_tree(2000, true);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path("f*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    for (int copied = 0; copied < 3; ++copied) {
        EXPECT_TRUE(copy_entry(found));
        ASSERT_EQ(FindNextFileA(search, &found), TRUE);
    }
    EXPECT_TRUE(warming(search));
    EXPECT_EQ(FindClose(search), TRUE);
    EXPECT_EQ(ended_prefetch_workers(), 0u);
    EXPECT_FALSE(cached(path(name_of(1999)))) << "nothing past the window was touched";
}

TEST_F(prefetch_test, the_warming_never_opens_a_fifo) {
    make_tree(200, true);
    ASSERT_EQ(mkfifo(path("f0100-fifo").c_str(), 0644), 0);
    // A writer waits in its open until something opens the FIFO for reading.
    pid_t writer = fork();
    if (writer == 0) {
        alarm(60); // never outlives a test that failed before letting it go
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
        warmed = warmed || warming(search);
    } while (FindNextFileA(search, &found) != FALSE);
    EXPECT_EQ(FindClose(search), TRUE);
    EXPECT_TRUE(warmed);
    int status = 0;
    EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the FIFO was opened";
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
    ASSERT_TRUE(warming(search)) << why_not_warming();
    // Beyond the window while the copy is at its first entry: no worker has come to it yet.
    const std::string replaced = name_of(250);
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
    for (int wait = 0; wait < 100 && ended == 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ended = waitpid(writer, &status, WNOHANG);
    }
    EXPECT_EQ(ended, 0) << "the FIFO was opened";
    int reader = open(path(replaced).c_str(), O_RDONLY | O_NONBLOCK); // lets the writer go
    waitpid(writer, &status, 0);
    close(reader);
}

// Folders d0, d1 ... of files each, cold, and one pattern for each, searched in turn as the driver
// searches a command line's: each search is told the next pattern right after it opens.
class command_line_test : public prefetch_test {
  protected:
    static constexpr std::size_t FILES = 60;
    std::vector<std::string> patterns;

    void make_folders(std::size_t folders) {
        for (std::size_t folder = 0; folder < folders; ++folder) {
            ASSERT_EQ(mkdir(path(folder_of(folder)).c_str(), 0755), 0);
            make_tree(FILES, true, folder_of(folder), folder * FILES);
            patterns.push_back(path(folder_of(folder) + "f*"));
        }
    }
    // Opens the search of a folder's pattern and hints the next one. Both are copies made for the
    // call and gone after it: the layer keeps its own.
    HANDLE open_search(std::size_t folder, WIN32_FIND_DATAA *found) const {
        auto pattern = std::make_unique<std::string>(patterns[folder]);
        HANDLE search = FindFirstFileA(pattern->c_str(), found);
        pattern.reset();
        if (search != INVALID_HANDLE_VALUE) {
            auto next = std::make_unique<std::string>(folder + 1 < patterns.size() ? patterns[folder + 1] : "");
            hint_next_pattern(search, next->empty() ? nullptr : next->c_str());
        }
        return search;
    }
    static std::string folder_of(std::size_t folder) {
        return "d" + std::to_string(folder) + "/";
    }
    // Waits until the first page of a file is in the page cache, for at most 20 s.
    bool warmed_in_time(const std::string &name) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!cached(path(name)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return cached(path(name));
    }
};

TEST_F(command_line_test, the_workers_go_on_from_one_pattern_to_the_next) {
    constexpr std::size_t FOLDERS = 3;
    make_folders(FOLDERS);
    for (std::size_t folder = 0; folder < FOLDERS; ++folder) {
        WIN32_FIND_DATAA found;
        HANDLE search = open_search(folder, &found);
        ASSERT_NE(search, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(warming(search)) << "warmed from the first entry of folder " << folder;
        std::size_t at = folder * FILES;
        do {
            EXPECT_EQ(found.cFileName, name_of(at));
            EXPECT_TRUE(copy_entry(found, folder_of(folder))) << found.cFileName;
            ++at;
        } while (FindNextFileA(search, &found) != FALSE);
        EXPECT_EQ(at, (folder + 1) * FILES);
        if (folder + 1 < FOLDERS) {
            EXPECT_TRUE(warmed_in_time(folder_of(folder + 1) + name_of(at)))
                << "the next pattern's first match is warmed before its search opens";
        }
        if (folder + 2 < FOLDERS) {
            EXPECT_FALSE(cached(path(folder_of(folder + 2) + name_of(at + FILES)))) << "nor the pattern after it";
        }
        EXPECT_EQ(FindClose(search), TRUE);
        if (folder + 1 < FOLDERS) {
            EXPECT_GT(started_prefetch_workers(), 0u) << "the workers wait for the next pattern's search";
        }
    }
    EXPECT_EQ(ended_prefetch_workers(), 0u) << "the workers end with the last pattern's search";
}

TEST_F(command_line_test, the_next_folder_is_copied_as_its_search_finds_it_not_as_the_workers_did) {
    make_folders(2);
    WIN32_FIND_DATAA found;
    HANDLE search = open_search(0, &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    do
        EXPECT_TRUE(copy_entry(found, folder_of(0))) << found.cFileName;
    while (FindNextFileA(search, &found) != FALSE);
    ASSERT_TRUE(warmed_in_time(folder_of(1) + name_of(FILES)));
    // Changed after the workers listed the folder and read its first file ahead.
    make_file(folder_of(1) + name_of(FILES), "rewritten");
    make_file(folder_of(1) + name_of(FILES) + "-added", "added");
    ASSERT_EQ(unlink(path(folder_of(1) + name_of(FILES + 1)).c_str()), 0);
    EXPECT_EQ(FindClose(search), TRUE);

    search = open_search(1, &found);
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
        std::string expected = name == name_of(FILES)              ? "rewritten"
                               : name == name_of(FILES) + "-added" ? "added"
                                                                   : numbered_bytes(4000 + std::stoul(name.substr(1)));
        EXPECT_EQ(got, expected) << name;
    } while (FindNextFileA(search, &found) != FALSE);
    EXPECT_EQ(FindClose(search), TRUE);
    ASSERT_EQ(seen.size(), FILES);
    EXPECT_EQ(seen[0], name_of(FILES));
    EXPECT_EQ(seen[1], name_of(FILES) + "-added");
    EXPECT_EQ(seen[2], name_of(FILES + 2)) << "the removed file is not among the matches";
    EXPECT_EQ(ended_prefetch_workers(), 0u);
}

} // namespace
