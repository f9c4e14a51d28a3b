// The POSIX layer's storage: HeapAlloc's blocks and spares, and the copy when no storage is to be had.
#include "core/append.h"
#include "core/streams.h"
#include "fixture.h"
#include "posix/files.h"
#include "posix/storage.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Gives every block the spare pool holds back to the C library.
void empty_the_spare_pool() {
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
        std::memset(block, 0xa5, size); // all of it is the caller's
        blocks.emplace_back(block, size);
    }
    for (auto [block, size] : blocks) {
        EXPECT_EQ(block[size - 1], 0xa5) << "blocks do not overlap";
        EXPECT_EQ(HeapFree(GetProcessHeap(), 0, block), TRUE);
    }

    empty_the_spare_pool();
    void *first = HeapAlloc(GetProcessHeap(), 0, FILE_BUFFER_SIZE);
    void *second = HeapAlloc(GetProcessHeap(), 0, FILE_BUFFER_SIZE);
    void *big = HeapAlloc(GetProcessHeap(), 0, SYSTEM_CALL_SIZE);
    ASSERT_NE(first, second);
    HeapFree(GetProcessHeap(), 0, big);
    HeapFree(GetProcessHeap(), 0, first);
    HeapFree(GetProcessHeap(), 0, second);
    // Each match takes two stream buffers and gives them back: the next match gets the same two.
    void *again = HeapAlloc(GetProcessHeap(), 0, FILE_BUFFER_SIZE);
    void *again_second = HeapAlloc(GetProcessHeap(), 0, FILE_BUFFER_SIZE);
    EXPECT_TRUE((again == first && again_second == second) || (again == second && again_second == first));
    void *kept = take_spare(SYSTEM_CALL_SIZE);
    EXPECT_EQ(kept, big) << "a system-call buffer is kept for the layer, not spent on less";
    std::free(kept);
    HeapFree(GetProcessHeap(), 0, again);
    HeapFree(GetProcessHeap(), 0, again_second);
    EXPECT_EQ(HeapFree(GetProcessHeap(), 0, nullptr), TRUE);
}

TEST(heap, a_block_given_back_goes_only_to_a_request_that_it_holds) {
    empty_the_spare_pool();
    void *block = std::malloc(5000);
    ASSERT_NE(block, nullptr);
    const std::size_t usable = malloc_usable_size(block);
    give_back(block);
    EXPECT_EQ(take_spare(usable + 1), nullptr) << "one byte short of the request";
    void *again = take_spare(usable);
    EXPECT_EQ(again, block) << "a block that holds the request exactly";
    std::free(again);
}

struct block_case {
    const char *name;
    bool output; // a handle written behind, else one read ahead
    bool moved;  // moved to its start before its close, which ends its buffering there
};

void PrintTo(const block_case &c, std::ostream *out) {
    *out << c.name;
}

class handle_blocks : public posix_test, public testing::WithParamInterface<block_case> {};

// A handle's read-ahead or write-behind block goes back to the spares when its buffering ends, at a
// move or at its close, and serves the next handle: files opened one after another share one block.
TEST_P(handle_blocks, a_handle_gives_its_block_back_when_its_buffering_ends_and_the_next_takes_it) {
    const block_case &c = GetParam();
    make_file("f", numbered_bytes(BIG_SOURCE));
    empty_the_spare_pool();
    void *first = nullptr;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("handle " + std::to_string(round + 1));
        HANDLE handle = c.output ? open_output("f") : open_source("f");
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        char piece[4096] = {};
        DWORD count = 0;
        if (c.output)
            ASSERT_EQ(WriteFile(handle, piece, sizeof piece, &count, nullptr), TRUE);
        else
            ASSERT_EQ(ReadFile(handle, piece, sizeof piece, &count, nullptr), TRUE);
        void *spare = take_spare(SYSTEM_CALL_SIZE);
        EXPECT_EQ(spare, nullptr) << "the handle took the block given back, not a new one";
        std::free(spare);
        if (c.moved) {
            LARGE_INTEGER start;
            start.QuadPart = 0;
            ASSERT_EQ(SetFilePointerEx(handle, start, nullptr, FILE_BEGIN), TRUE);
            void *block = take_spare(SYSTEM_CALL_SIZE);
            EXPECT_NE(block, nullptr) << "the move gave the block back";
            give_back(block);
        }
        EXPECT_EQ(CloseHandle(handle), TRUE);
        void *block = take_spare(SYSTEM_CALL_SIZE);
        ASSERT_NE(block, nullptr) << "the closed handle's block is kept for the next one";
        if (round == 0)
            first = block;
        EXPECT_EQ(block, first) << "the block of the first handle";
        give_back(block);
    }
}

INSTANTIATE_TEST_SUITE_P(table, handle_blocks,
                         testing::Values(block_case{"a_source_closed", false, false},
                                         block_case{"an_output_closed", true, false},
                                         block_case{"a_source_moved", false, true},
                                         block_case{"an_output_moved", true, true}),
                         [](const testing::TestParamInfo<block_case> &info) { return info.param.name; });

// Runs the driver on arguments in a child, in directory, with standard output going to the file
// "stdout" there and HeapAlloc failing throughout when heap_fails; gives the child's exit status.
int run_driver(const std::string &directory, std::vector<std::string> arguments, bool heap_fails) {
    pid_t child = fork();
    if (child == 0) {
        int out = -1;
        if (chdir(directory.c_str()) != 0 || (out = open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644)) < 0 ||
            dup2(out, STDOUT_FILENO) < 0)
            _exit(2);
        close(out);
        heap_alloc_fails = heap_fails;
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

// The faults room stands in front of the core's own HeapAlloc, so that the test below runs out.
TEST_F(posix_test, storage_that_runs_out_reaches_the_core_s_streams) {
    make_file("in", "x");
    const std::size_t failed = heap_allocs_failed;
    heap_alloc_fails = true;
    stream source{};
    const bool opened = open_source_stream(&source, path("in").c_str());
    heap_alloc_fails = false;
    ASSERT_TRUE(opened);
    EXPECT_GT(heap_allocs_failed, failed) << "the stream's buffer was asked of the real HeapAlloc";
    close_stream(&source);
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
    std::string crlf_text;
    for (char byte : text + small)
        crlf_text += byte == '\n' ? std::string("\r\n") : std::string(1, byte);
    for (bool heap_fails : {false, true}) {
        SCOPED_TRACE(heap_fails ? "HeapAlloc failing" : "HeapAlloc giving blocks");
        EXPECT_EQ(run_driver(root, {"/out", "text", "big", "small"}, heap_fails), 1);
        EXPECT_TRUE(contents_of(path("out")) == text + big + small);
        EXPECT_EQ(contents_of(path("stdout")), "");
        EXPECT_EQ(run_driver(root, {"text", "small"}, heap_fails), 1);
        EXPECT_TRUE(contents_of(path("stdout")) == crlf_text);
    }
}

} // namespace
