// The copy and its streams over the fake platform: the exact calls, the bytes, and every failure.
#include "core/append.h"
#include "core/streams.h"
#include "fake_platform.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using calls = std::vector<std::string>;

std::string bytes_of_size(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t index = 0; index < size; ++index)
        text[index] = static_cast<char>('a' + index % 26);
    return text;
}

class copy_test : public testing::Test {
  protected:
    void SetUp() override {
        reset_fake();
        set_up_standard_output(GetStdHandle(STD_OUTPUT_HANDLE));
    }
    void TearDown() override {
        EXPECT_EQ(fake.open_handles, 0) << "a file handle was left open";
        EXPECT_EQ(fake.storage_blocks, 0) << "a stream buffer was not released";
    }
};

TEST_F(copy_test, source_one_byte_past_a_buffer_reaches_the_output_in_two_writes) {
    fake.files["src"] = bytes_of_size(4097);
    append_file("src", "out");
    EXPECT_EQ(fake.calls, (calls{
                              "CreateFileA(out, read|write, share none, OPEN_ALWAYS)",
                              "SetFilePointerEx(out, 0, FILE_END)",
                              "CreateFileA(src, read, share read, OPEN_EXISTING)",
                              "ReadFile(src, 4096) = 4096",
                              "SetFilePointerEx(out, 0, FILE_END)",
                              "ReadFile(src, 4096) = 1",
                              "SetFilePointerEx(out, 0, FILE_END)",
                              "WriteFile(out, 4096)",
                              "ReadFile(src, 4096) = 0",
                              "CloseHandle(src)",
                              "SetFilePointerEx(out, 0, FILE_END)",
                              "WriteFile(out, 1)",
                              "CloseHandle(out)",
                          }));
    EXPECT_EQ(fake.files["out"], fake.files["src"]);
}

struct size_case {
    std::size_t size;
    calls writes;
    std::size_t reads; // ReadFile calls, the one that finds the end included
};

void PrintTo(const size_case &c, std::ostream *out) {
    *out << c.size << " bytes";
}

class copy_sizes : public copy_test, public testing::WithParamInterface<size_case> {};

TEST_P(copy_sizes, writes_full_buffers_and_the_rest_at_close) {
    const size_case &c = GetParam();
    fake.files["out"] = "old|";
    fake.files["src"] = bytes_of_size(c.size);
    append_file("src", "out");
    EXPECT_EQ(calls_of("WriteFile"), c.writes);
    EXPECT_EQ(calls_of("ReadFile").size(), c.reads);
    // One positioning after the open; then one before the first byte and one per write.
    std::size_t positionings = c.writes.empty() ? 1 : 2 + c.writes.size();
    EXPECT_EQ(calls_of("SetFilePointerEx").size(), positionings);
    EXPECT_EQ(fake.files["out"], "old|" + fake.files["src"]) << "appended at the end, never truncated";
}

INSTANTIATE_TEST_SUITE_P(
    sizes, copy_sizes,
    testing::Values(size_case{0, {}, 1}, size_case{1, {"WriteFile(out, 1)"}, 2},
                    size_case{4096, {"WriteFile(out, 4096)"}, 2},
                    size_case{4097, {"WriteFile(out, 4096)", "WriteFile(out, 1)"}, 3},
                    size_case{8193, {"WriteFile(out, 4096)", "WriteFile(out, 4096)", "WriteFile(out, 1)"}, 4}),
    [](const testing::TestParamInfo<size_case> &info) { return "bytes_" + std::to_string(info.param.size); });

TEST_F(copy_test, every_byte_value_is_copied_unchanged_to_a_file) {
    std::string all;
    for (int value = 0; value < 256; ++value)
        all += static_cast<char>(value);
    fake.files["src"] = all + "\r\n\x1a\xff" + all;
    append_file("src", "out");
    EXPECT_EQ(fake.files["out"], fake.files["src"]);
}

TEST_F(copy_test, a_short_read_does_not_end_the_source) {
    fake.files["src"] = bytes_of_size(5000);
    fake.read_size_cap = 1000;
    append_file("src", "out");
    EXPECT_EQ(fake.files["out"], fake.files["src"]);
    EXPECT_EQ(calls_of("WriteFile"), (calls{"WriteFile(out, 4096)", "WriteFile(out, 904)"}));
}

TEST_F(copy_test, standard_output_gets_full_buffers_and_the_rest_before_the_read_that_ends) {
    fake.files["src"] = std::string(300, 'x');
    append_file("src", "");
    EXPECT_EQ(fake.calls, (calls{
                              "CreateFileA(src, read, share read, OPEN_EXISTING)",
                              "ReadFile(src, 4096) = 300",
                              "WriteFile(stdout, 256)",
                              "WriteFile(stdout, 44)",
                              "ReadFile(src, 4096) = 0",
                              "CloseHandle(src)",
                          }));
    EXPECT_EQ(fake.standard_output, fake.files["src"]);
}

TEST_F(copy_test, standard_output_writes_every_line_feed_as_cr_lf_and_flushes_at_it) {
    fake.files["src"] = "a\nb\r\n\nc";
    append_file("src", "");
    EXPECT_EQ(fake.standard_output, "a\r\nb\r\r\n\r\nc");
    EXPECT_EQ(calls_of("WriteFile"),
              (calls{"WriteFile(stdout, 3)", "WriteFile(stdout, 4)", "WriteFile(stdout, 2)", "WriteFile(stdout, 1)"}));
}

TEST_F(copy_test, a_line_feed_after_256_bytes_goes_in_a_write_of_its_own) {
    fake.files["src"] = std::string(256, 'y') + "\n";
    append_file("src", "");
    EXPECT_EQ(calls_of("WriteFile"), (calls{"WriteFile(stdout, 256)", "WriteFile(stdout, 2)"}));
    EXPECT_EQ(fake.standard_output, std::string(256, 'y') + "\r\n");
}

TEST_F(copy_test, the_unterminated_last_line_is_written_before_the_next_source_opens) {
    fake.files["one"] = "first";
    fake.files["two"] = "second\n";
    append_file("one", "");
    append_file("two", "");
    auto written = std::find(fake.calls.begin(), fake.calls.end(), "WriteFile(stdout, 5)");
    auto opened = std::find(fake.calls.begin(), fake.calls.end(), "CreateFileA(two, read, share read, OPEN_EXISTING)");
    ASSERT_NE(written, fake.calls.end());
    EXPECT_LT(written, opened);
    EXPECT_EQ(fake.standard_output, "firstsecond\r\n");
}

TEST_F(copy_test, an_output_that_will_not_open_sends_the_source_to_standard_output) {
    fake.files["src"] = "line\n";
    fake.fail["CreateFileA"] = {1};
    append_file("src", "out");
    EXPECT_EQ(fake.standard_output, "line\r\n");
    EXPECT_EQ(fake.files.count("out"), 0u);
}

TEST_F(copy_test, a_source_that_will_not_open_leaves_the_output_opened_and_closed_empty) {
    append_file("missing", "out");
    EXPECT_EQ(fake.calls, (calls{
                              "CreateFileA(out, read|write, share none, OPEN_ALWAYS)",
                              "SetFilePointerEx(out, 0, FILE_END)",
                              "CreateFileA(missing, read, share read, OPEN_EXISTING)",
                              "CloseHandle(out)",
                          }));
    EXPECT_EQ(fake.files.at("out"), "");
}

TEST_F(copy_test, a_failed_read_ends_the_source_after_what_was_read) {
    fake.files["src"] = bytes_of_size(9000);
    fake.fail["ReadFile"] = {2};
    append_file("src", "out");
    EXPECT_EQ(fake.files["out"], fake.files["src"].substr(0, 4096));
    EXPECT_EQ(calls_of("ReadFile").size(), 2u);
}

// A pipe, a terminal or a device as the output: no positioning ever succeeds, and each write goes
// where the handle's reader takes it, in the same pieces as to a file.
TEST_F(copy_test, an_output_that_cannot_be_positioned_gets_every_byte) {
    fake.files["src"] = bytes_of_size(9000);
    fake.fail["SetFilePointerEx"] = {1, 2, 3, 4, 5};
    append_file("src", "out");
    EXPECT_EQ(fake.files["out"], fake.files["src"]);
    EXPECT_EQ(calls_of("WriteFile"), (calls{"WriteFile(out, 4096)", "WriteFile(out, 4096)", "WriteFile(out, 808)"}));
    EXPECT_EQ(calls_of("SetFilePointerEx").size(), 5u) << "after the open, before the first byte, before each write";
    EXPECT_EQ(fake.standard_output, "");
}

struct write_fault {
    const char *name;
    bool short_write;
};

void PrintTo(const write_fault &c, std::ostream *out) {
    *out << c.name;
}

class copy_write_faults : public copy_test, public testing::WithParamInterface<write_fault> {};

// After a write to the output fails, the output holds an exact prefix of the join: a file system that
// refused one write may take the next, so nothing more is appended to it, and the later sources go to
// standard output as for an output that cannot be opened.
TEST_P(copy_write_faults, a_bad_write_drops_the_rest_of_the_source_and_the_later_sources_go_to_standard_output) {
    fake.files["src"] = bytes_of_size(9000);
    fake.files["next"] = "next\n";
    (GetParam().short_write ? fake.short_write : fake.fail)["WriteFile"] = {1};
    append_file("src", "out");
    EXPECT_EQ(calls_of("WriteFile"), (calls{"WriteFile(out, 4096)"})) << "nothing more through that handle";
    EXPECT_EQ(calls_of("ReadFile").size(), 4u) << "the source is still read to its end";
    EXPECT_EQ(calls_of("CloseHandle").back(), "CloseHandle(out)");
    std::string before = fake.files["out"];
    EXPECT_EQ(before.size(), GetParam().short_write ? 2048u : 0u);

    std::size_t calls_before = fake.calls.size();
    append_file("next", "out");
    EXPECT_EQ(fake.files["out"], before) << "nothing appended after the failed write";
    EXPECT_EQ(fake.standard_output, "next\r\n");
    EXPECT_EQ(fake.calls.at(calls_before), "CreateFileA(next, read, share read, OPEN_EXISTING)")
        << "the output is not opened again";
}

INSTANTIATE_TEST_SUITE_P(faults, copy_write_faults,
                         testing::Values(write_fault{"failed", false}, write_fault{"short", true}),
                         [](const testing::TestParamInfo<write_fault> &info) { return info.param.name; });

// A platform that writes behind tells at the close that the last bytes did not reach the file.
TEST_F(copy_test, a_failed_close_of_a_written_output_is_a_failed_write) {
    fake.files["src"] = "abc";
    fake.files["next"] = "def";
    fake.fail["CloseHandle"] = {2}; // the source's close is the first
    append_file("src", "out");
    append_file("next", "out");
    EXPECT_EQ(fake.files["out"], "abc");
    EXPECT_EQ(fake.standard_output, "def");
}

// A close that fails with nothing written loses nothing: the output stays open to later sources.
TEST_F(copy_test, a_failed_close_of_an_output_with_nothing_written_changes_nothing) {
    fake.files["empty"] = "";
    fake.files["next"] = "def";
    fake.fail["CloseHandle"] = {1, 2};
    append_file("empty", "out");
    append_file("next", "out");
    EXPECT_EQ(fake.files["out"], "def");
    EXPECT_EQ(fake.standard_output, "");
}

TEST_F(copy_test, a_failed_standard_output_write_drops_every_later_byte_for_it) {
    fake.files["src"] = "one\ntwo\nthree\n";
    fake.files["file"] = "kept";
    fake.fail["WriteFile"] = {2};
    append_file("src", "");
    EXPECT_EQ(fake.standard_output, "one\r\n");
    EXPECT_EQ(calls_of("WriteFile").size(), 2u) << "no write after the failed one";
    append_file("src", "");
    EXPECT_EQ(fake.standard_output, "one\r\n");
    append_file("file", "out");
    EXPECT_EQ(fake.files["out"], "kept") << "output files are not affected";
}

// Standard output in its error state drops every byte it is given, so its source is read no further:
// a reader that has gone ends the run. The file outputs after it are copied whole.
TEST_F(copy_test, a_closed_standard_output_stops_the_reads_of_its_sources_not_the_copies_to_files) {
    fake.standard_output_closed = true;
    fake.files["src"] = bytes_of_size(10000) + "\n";
    append_file("src", "");
    EXPECT_EQ(calls_of("ReadFile"), (calls{"ReadFile(src, 4096) = 4096"})) << "the read whose bytes failed";
    EXPECT_EQ(calls_of("CloseHandle"), (calls{"CloseHandle(src)"}));
    append_file("src", "");
    EXPECT_EQ(calls_of("ReadFile").size(), 1u) << "a later source to standard output is not read";
    append_file("src", "out");
    EXPECT_EQ(fake.files["out"], fake.files["src"]);
    EXPECT_EQ(calls_of("ReadFile").size(), 5u);
}

// An output that will not open sends its source to standard output, which stops it in the same way.
TEST_F(copy_test, a_source_sent_to_a_closed_standard_output_for_want_of_its_file_is_read_no_further) {
    fake.standard_output_closed = true;
    fake.files["src"] = bytes_of_size(10000);
    fake.fail["CreateFileA"] = {1};
    append_file("src", "out");
    EXPECT_EQ(calls_of("ReadFile").size(), 1u);
    EXPECT_EQ(fake.files.count("out"), 0u);
}

TEST_F(copy_test, without_storage_a_stream_works_one_byte_at_a_time) {
    fake.refuse_storage = true;
    fake.files["src"] = "abc";
    append_file("src", "out");
    EXPECT_EQ(fake.files["out"], "abc");
    EXPECT_EQ(calls_of("ReadFile"),
              (calls{"ReadFile(src, 1) = 1", "ReadFile(src, 1) = 1", "ReadFile(src, 1) = 1", "ReadFile(src, 1) = 0"}));
    EXPECT_EQ(calls_of("WriteFile"), (calls{"WriteFile(out, 1)", "WriteFile(out, 1)", "WriteFile(out, 1)"}));
}

TEST_F(copy_test, flushing_an_empty_standard_output_writes_nothing) {
    flush_standard_output();
    EXPECT_TRUE(fake.calls.empty());
}

// The copy into a file asks the platform once to move the source inside the kernel; whatever that
// leaves, the loop copies as it would have copied all of it.
struct kernel_copy_case {
    const char *name;
    long moves;             // what copy_in_kernel moves at most; -1: it declines
    bool first_write_fails; // the loop's first WriteFile fails
    std::size_t kept;       // bytes of the source in the output afterwards
    calls writes;           // what the loop writes
    std::size_t reads;      // ReadFile calls, the one that finds the end included
};

void PrintTo(const kernel_copy_case &c, std::ostream *out) {
    *out << c.name;
}

class kernel_copies : public copy_test, public testing::WithParamInterface<kernel_copy_case> {};

TEST_P(kernel_copies, the_loop_copies_what_the_kernel_leaves_and_nothing_twice) {
    const kernel_copy_case &c = GetParam();
    fake.files["out"] = "old|";
    fake.files["src"] = bytes_of_size(10000);
    fake.kernel_copy_limit = c.moves;
    if (c.first_write_fails)
        fake.fail["WriteFile"] = {1};
    append_file("src", "out");
    std::size_t moved = c.moves < 0 ? 0 : std::min<std::size_t>(10000, static_cast<std::size_t>(c.moves));
    EXPECT_EQ(fake.kernel_copies, (calls{"copy_in_kernel(src, out) = " + std::to_string(moved)}));
    EXPECT_EQ(calls_of("WriteFile"), c.writes);
    EXPECT_EQ(calls_of("ReadFile").size(), c.reads);
    EXPECT_EQ(fake.files["out"], "old|" + fake.files["src"].substr(0, c.kept));
    EXPECT_EQ(calls_of("CloseHandle"), (calls{"CloseHandle(src)", "CloseHandle(out)"}));
}

INSTANTIATE_TEST_SUITE_P(
    outcomes, kernel_copies,
    testing::Values(
        kernel_copy_case{
            "declined", -1, false, 10000, {"WriteFile(out, 4096)", "WriteFile(out, 4096)", "WriteFile(out, 1808)"}, 4},
        kernel_copy_case{"moved_nothing",
                         0,
                         false,
                         10000,
                         {"WriteFile(out, 4096)", "WriteFile(out, 4096)", "WriteFile(out, 1808)"},
                         4},
        kernel_copy_case{"moved_all", 1L << 30, false, 10000, {}, 1},
        kernel_copy_case{"stopped_partway", 5000, false, 10000, {"WriteFile(out, 4096)", "WriteFile(out, 904)"}, 3},
        kernel_copy_case{"stopped_partway_then_the_loop_fails", 5000, true, 5000, {"WriteFile(out, 4096)"}, 3}),
    [](const testing::TestParamInfo<kernel_copy_case> &info) { return info.param.name; });

TEST_F(copy_test, standard_output_never_asks_for_the_kernel_copy) {
    fake.kernel_copy_limit = 1L << 30;
    fake.files["src"] = "one\ntwo\n";
    append_file("src", "");
    fake.fail["CreateFileA"] = {2}; // the output of the next copy will not open
    append_file("src", "out");
    EXPECT_TRUE(fake.kernel_copies.empty());
    EXPECT_EQ(fake.standard_output, "one\r\ntwo\r\none\r\ntwo\r\n");
    EXPECT_EQ(fake.files.count("out"), 0u);
}

TEST_F(copy_test, a_source_that_will_not_open_is_never_moved) {
    fake.kernel_copy_limit = 1L << 30;
    append_file("missing", "out");
    EXPECT_TRUE(fake.kernel_copies.empty());
    EXPECT_EQ(fake.files["out"], "");
}

} // namespace
