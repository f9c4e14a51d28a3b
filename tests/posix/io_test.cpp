// The POSIX layer's writes to pipes, terminals and a non-blocking standard output.
#include "fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Checks WriteFile against real pipes and a pseudo-terminal. For standard output, a test saves
// descriptor 1 with dup, puts a pipe's write end in its place, writes through GetStdHandle and
// puts the saved descriptor back before its expectations run, so that gtest's failure messages
// reach the real output. The terminal test opens the slave side by name and reads the master.
// Where a write has to wait, a thread or a child process lets both ends run at once.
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

// Windows fails a write that the pipe's reader cuts short, and counts the bytes the pipe took.
TEST_F(posix_test, a_write_cut_short_by_a_broken_pipe_fails_and_counts_what_the_pipe_took) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const int room = fcntl(ends[1], F_GETPIPE_SZ);
    ASSERT_GT(room, 0);
    int saved = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    // Four times the pipe's capacity, so the write cannot end by itself: with room for 65536 bytes
    // it has 262144 to place, and nobody reads.
    std::string big(static_cast<std::size_t>(room) * 4, 'p');
    DWORD written = 0;
    BOOL result = TRUE;
    std::thread writer([&] {
        result =
            WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), big.data(), static_cast<DWORD>(big.size()), &written, nullptr);
    });
    // The reader goes once the pipe is full and the write waits for room.
    int waiting = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ioctl(ends[0], FIONREAD, &waiting) == 0 && waiting < room && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // This is the sole read end, so closing it makes the waiting write fail. It comes before the
    // join, which would otherwise wait for a write that cannot end.
    close(ends[0]);
    writer.join();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    ASSERT_EQ(waiting, room) << "the pipe never filled";
    EXPECT_EQ(result, FALSE);
    EXPECT_EQ(written, static_cast<DWORD>(room));
}

// Only regular files are written behind: a terminal, as any device, gets each write when it is made.
TEST_F(posix_test, an_output_that_is_a_terminal_gets_each_write_at_once) {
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
    // The wait is limited to 5 s, so bytes held back show as an empty string, not as a hang.
    ssize_t count = poll(&watch, 1, 5000) == 1 ? read(master, got, sizeof got) : 0;
    EXPECT_EQ(std::string(got, static_cast<std::size_t>(std::max<ssize_t>(count, 0))), "abc")
        << "on the terminal before the close";
    EXPECT_EQ(CloseHandle(output), TRUE);
    close(master);
}

TEST_F(posix_test, a_non_blocking_standard_output_is_waited_on) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The flag belongs to the open pipe end, not to the descriptor number, so descriptor 1 has it
    // too after the dup2.
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    int saved = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    std::string big(1 << 20, 'p');
    pid_t reader = fork();
    if (reader == 0) {
        // The child inherits this write end; left open, it would keep the read below from ever
        // returning 0.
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
    // Drops the last write end, which ends the reader's loop; a waitpid before it would wait
    // forever.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    int status = 0;
    waitpid(reader, &status, 0);
    EXPECT_EQ(result, TRUE);
    EXPECT_EQ(written, big.size());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader got every byte";
}

} // namespace
