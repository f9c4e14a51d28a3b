// The POSIX layer's prefetch over cold trees: its threads and its calls on the page cache wired to the
// cursor (whose rules tests/posix/cursor_test.cpp gives row by row), its descriptor budget, what it
// never opens, and how it goes on from one pattern to the next.
#include "cold.h"
#include "fixture.h"
#include "posix/budget.h"
#include "posix/files.h"
#include "posix/page_cache.h"
#include "posix/pool.h"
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
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/inotify.h>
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
        prefetch_handles_held(2); // as the program's entry says: append_file's output and source
        if (under_qemu())
            GTEST_SKIP() << NO_NOWAIT_UNDER_QEMU;
        if (std::string why = why_never_cold(root); !why.empty())
            GTEST_SKIP() << why;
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
    // Opens the search of a cold tree (pattern f*). The look at its first entry reads a byte that
    // asks the disk for nothing, but the kernel may start reading that file ahead all the same, and
    // on a quick disk under load that read may end before the look asks again: the look then finds
    // the entry warm and starts nothing. Such a search is closed, its first entry dropped again and
    // the search opened again; a search that starts nothing with its first entry cold is given back.
    HANDLE search_cold_tree(WIN32_FIND_DATAA *found) const {
        HANDLE search = INVALID_HANDLE_VALUE;
        for (int round = 0; round < 5; ++round) {
            search = FindFirstFileA(path("f*").c_str(), found);
            if (search == INVALID_HANDLE_VALUE || warming(search) || !cached(path(name_of(0))))
                return search;
            FindClose(search);
            evict(path(name_of(0)));
        }
        return search;
    }
    // Why a search of a cold tree may not have started the workers, for a failure's message.
    std::string why_not_warming(const std::string &first = "f0000") const {
        return std::string("its first entry ") + (cached(path(first)) ? "was in the page cache" : "was cold");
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

// The budget alone, without a tree: beside the descriptors open now, the workers take what the soft
// limit leaves once those kept are kept, one a worker, eight at most. In a child, whose limit it lowers.
TEST(prefetch_budget, the_workers_fit_the_room_that_the_limit_leaves_beside_those_kept) {
    struct budget_case {
        rlim_t room;
        long kept, per_worker;
        unsigned most, workers;
    };
    const budget_case cases[] = {{0, 5, 1, 8, 0},  {1, 5, 1, 8, 1}, {3, 5, 1, 8, 3},  {8, 5, 1, 8, 8},
                                 {40, 5, 1, 8, 8}, {7, 0, 2, 8, 3}, {3, 20, 1, 8, 3}, {2, 5, 1, 1, 1}};
    for (const budget_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.room) + " descriptors of room, " + std::to_string(c.kept) + " kept");
        pid_t child = fork();
        if (child == 0) {
            limit_descriptors(limit_with_room(c.room + static_cast<rlim_t>(c.kept)));
            _exit(static_cast<int>(workers_within_descriptors(c.kept, c.per_worker, c.most)));
        }
        int status = -1;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(static_cast<unsigned>(WEXITSTATUS(status)), c.workers);
    }
}

// A pool of the test's own over a warm folder: the workers started are joined at the end, and only
// they. The slot past them holds a thread of the test's, which waits for a pipe and says whether it was
// let go in time; an end that joined it too would wait for it.
TEST_F(posix_test, a_pool_ends_and_joins_the_workers_it_started_and_only_those) {
    for (int index = 0; index < 4; ++index)
        make_file("w" + std::to_string(index), "warm");
    listing *matches = list_matches(path("w*").c_str());
    ASSERT_NE(matches, nullptr);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    static std::atomic<bool> let_go_in_time{false};
    let_go_in_time = false;
    pthread_t waiter;
    ASSERT_EQ(pthread_create(
                  &waiter, nullptr,
                  [](void *end) -> void * {
                      pollfd watch{*static_cast<int *>(end), POLLIN, 0};
                      let_go_in_time = poll(&watch, 1, 20000) == 1;
                      return nullptr;
                  },
                  &ends[0]),
              0);
    auto pool = std::make_unique<worker_pool>();
    pool->threads[2] = waiter;
    EXPECT_EQ(pool_start(pool.get(), matches, 0, 2), 2u);
    EXPECT_FALSE(pool_take_back(pool.get())) << "no next pattern was named";
    pool_end(pool.get());
    EXPECT_EQ(pool->started, 0u);
    ASSERT_EQ(write(ends[1], "x", 1), 1);
    pthread_join(waiter, nullptr);
    EXPECT_TRUE(let_go_in_time) << "the end joined a thread that it had not started";
    close(ends[0]);
    close(ends[1]);
    free_listing(matches);
}

// The copy outran the workers (its files were warm, say): they go on from where it is, never behind
// it, and their window's two ends move with it.
TEST_F(prefetch_test, the_workers_go_on_from_a_copy_that_outran_them) {
    constexpr std::size_t AT = 2 * PREFETCH_WINDOW_FILES;
    make_tree(600, true);
    WIN32_FIND_DATAA found;
    HANDLE search = search_cold_tree(&found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(warming(search)) << why_not_warming();
    ASSERT_TRUE(in_time([&] { return cached(path(name_of(PREFETCH_WINDOW_FILES - 1))); }));
    // The workers wait at their window's end; the copy's next move is past it in one step, as the
    // search's moves add up between two that the workers are told of.
    auto *record = static_cast<search_record *>(search);
    prefetch_copy_at(&record->warming, record->matches, AT);
    EXPECT_TRUE(in_time([&] { return cached(path(name_of(AT + PREFETCH_WINDOW_FILES - 1))); }))
        << "the workers warm the window ahead of where the copy is";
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
    HANDLE search = search_cold_tree(&found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(warming(search)) << why_not_warming();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cached(big) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(cached(big)) << "the start of the big file is warmed";
    EXPECT_EQ(FindClose(search), TRUE); // each worker's warming has returned: what it asked for is counted
    long pages = pages_in_cache(big);
    if (pages < 0)
        GTEST_SKIP() << "this kernel has no cachestat (Linux 6.5), which shows a read asked for before it ends";
    EXPECT_LE(pages, 64) << "of the big file's 256 pages: the copy's own reads take the rest";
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

// Whether a file was opened since watch_opens began to watch it: the kernel notes an open as it is made.
int watch_opens(const std::string &name) {
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch >= 0 && inotify_add_watch(watch, name.c_str(), IN_OPEN) < 0) {
        close(watch);
        return -1;
    }
    return watch;
}
bool opened_since(int watch) {
    alignas(inotify_event) char events[4096];
    bool opened = read(watch, events, sizeof events) > 0;
    close(watch);
    return opened;
}

TEST_F(prefetch_test, the_warming_never_opens_a_fifo) {
    make_tree(200, true);
    ASSERT_EQ(mkfifo(path("f0100-fifo").c_str(), 0644), 0);
    int watch = watch_opens(path("f0100-fifo"));
    ASSERT_GE(watch, 0);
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
    EXPECT_EQ(FindClose(search), TRUE); // each worker's open has returned by now
    EXPECT_TRUE(warmed);
    EXPECT_FALSE(opened_since(watch)) << "the FIFO was opened";
}

// The listing saw a regular file; by the time the workers come to it, it is a FIFO.
TEST_F(prefetch_test, an_entry_that_became_a_fifo_after_the_listing_is_never_opened) {
    make_tree(300, true);
    WIN32_FIND_DATAA found;
    HANDLE search = search_cold_tree(&found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(warming(search)) << why_not_warming();
    // Beyond the window while the copy is at its first entry: no worker has come to it yet.
    const std::string replaced = name_of(250);
    ASSERT_EQ(unlink(path(replaced).c_str()), 0);
    ASSERT_EQ(mkfifo(path(replaced).c_str(), 0644), 0);
    int watch = watch_opens(path(replaced));
    ASSERT_GE(watch, 0);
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
    EXPECT_EQ(FindClose(search), TRUE); // each worker's open has returned by now
    EXPECT_FALSE(opened_since(watch)) << "the FIFO was opened";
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
