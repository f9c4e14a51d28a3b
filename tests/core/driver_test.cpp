// The driver over the fake platform: output selection, the pattern walk, its mends, and the end.
#include "core/append.h"
#include "fake_platform.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>

namespace {

using calls = std::vector<std::string>;
constexpr DWORD FILE = FILE_ATTRIBUTE_NORMAL;
constexpr DWORD DIRECTORY = FILE_ATTRIBUTE_DIRECTORY;

class driver_test : public testing::Test {
  protected:
    void SetUp() override {
        reset_fake();
    }
    void TearDown() override {
        EXPECT_EQ(fake.open_handles, 0);
        EXPECT_EQ(fake.open_searches, 0) << "every search is closed";
        EXPECT_EQ(fake.calls.back(), "ExitProcess(1)");
    }
};

TEST_F(driver_test, no_arguments_does_nothing_and_exits_with_1) {
    EXPECT_EQ(run_append({"append"}), 1u);
    EXPECT_EQ(fake.calls, (calls{"ExitProcess(1)"}));
}

TEST_F(driver_test, the_switch_alone_deletes_the_output_and_makes_nothing) {
    fake.files["all.txt"] = "old";
    EXPECT_EQ(run_append({"append", "/all.txt"}), 1u);
    EXPECT_EQ(fake.calls, (calls{"DeleteFileA(all.txt)", "ExitProcess(1)"}));
    EXPECT_EQ(fake.files.count("all.txt"), 0u);
}

TEST_F(driver_test, joins_the_files_of_a_pattern_in_search_order_skipping_directories) {
    fake.files["all.txt"] = "old content";
    fake.files["C:\\work\\docs\\b.txt"] = "B\n";
    fake.files["C:\\work\\docs\\a.txt"] = "A\n";
    fake.searches["docs\\*.txt"] = {
        {".", DIRECTORY}, {"..", DIRECTORY}, {"b.txt", FILE}, {"sub.txt", DIRECTORY}, {"a.txt", FILE}};
    EXPECT_EQ(run_append({"append", "/all.txt", "docs\\*.txt"}), 1u);
    EXPECT_EQ(fake.files["all.txt"], "B\nA\n");
    EXPECT_EQ(fake.standard_output, "");
    EXPECT_EQ(calls_of("GetFullPathNameA"), (calls{"GetFullPathNameA(docs\\*.txt, 1000)"}));
    EXPECT_EQ(calls_of("FindFirstFileA"), (calls{"FindFirstFileA(docs\\*.txt)"})) << "the pattern as typed";
    EXPECT_EQ(calls_of("CreateFileA"), (calls{
                                           "CreateFileA(all.txt, read|write, share none, OPEN_ALWAYS)",
                                           "CreateFileA(C:\\work\\docs\\b.txt, read, share read, OPEN_EXISTING)",
                                           "CreateFileA(all.txt, read|write, share none, OPEN_ALWAYS)",
                                           "CreateFileA(C:\\work\\docs\\a.txt, read, share read, OPEN_EXISTING)",
                                       }));
    EXPECT_EQ(calls_of("FindNextFileA").size(), 5u);
    EXPECT_EQ(calls_of("FindClose"), (calls{"FindClose(docs\\*.txt)"}));
}

TEST_F(driver_test, the_output_is_deleted_before_the_search_and_never_appended_to_itself) {
    fake.files["C:\\work\\all.txt"] = "old";
    fake.files["C:\\work\\a.txt"] = "a";
    fake.files["C:\\work\\b.txt"] = "b";
    fake.searches["*.txt"] = {{"a.txt", FILE}, {"all.txt", FILE}, {"b.txt", FILE}};
    run_append({"append", "/C:\\work\\all.txt", "*.txt"});
    EXPECT_EQ(fake.calls.front(), "DeleteFileA(C:\\work\\all.txt)");
    EXPECT_EQ(fake.files["C:\\work\\all.txt"], "ab");
}

TEST_F(driver_test, without_a_switch_matches_go_to_standard_output_as_text) {
    fake.files["C:\\work\\a.txt"] = "one\n";
    fake.files["C:\\work\\b.txt"] = "two\n";
    fake.searches["a.txt"] = {{"a.txt", FILE}};
    fake.searches["b.txt"] = {{"b.txt", FILE}};
    run_append({"append", "a.txt", "b.txt"});
    EXPECT_EQ(fake.standard_output, "one\r\ntwo\r\n");
    EXPECT_TRUE(calls_of("DeleteFileA").empty());
}

TEST_F(driver_test, a_lone_slash_selects_standard_output_and_deletes_nothing) {
    fake.files["C:\\work\\a.txt"] = "a\n";
    fake.searches["a.txt"] = {{"a.txt", FILE}};
    run_append({"append", "/", "a.txt"});
    EXPECT_EQ(fake.calls.front(), "DeleteFileA()");
    EXPECT_EQ(fake.standard_output, "a\r\n");
    EXPECT_EQ(fake.files.size(), 1u);
}

TEST_F(driver_test, only_the_first_argument_can_be_the_switch) {
    fake.files["/abs/x"] = "x";
    fake.searches["/abs/x"] = {{"x", FILE}};
    fake.full_paths["/abs/x"] = {"/abs/x", 5, 6};
    run_append({"append", "a", "/abs/x"});
    EXPECT_EQ(calls_of("FindFirstFileA"), (calls{"FindFirstFileA(a)", "FindFirstFileA(/abs/x)"}));
    EXPECT_EQ(fake.standard_output, "x");
    EXPECT_TRUE(calls_of("DeleteFileA").empty());
}

TEST_F(driver_test, a_file_matched_twice_is_appended_twice_in_argument_order) {
    fake.files["C:\\work\\a"] = "a";
    fake.files["C:\\work\\b"] = "b";
    fake.searches["a"] = {{"a", FILE}};
    fake.searches["?"] = {{"a", FILE}, {"b", FILE}};
    run_append({"append", "/out", "?", "a", "?"});
    EXPECT_EQ(fake.files["out"], "abaab");
}

TEST_F(driver_test, a_pattern_that_matches_nothing_adds_nothing_and_closes_no_search) {
    fake.files["C:\\work\\a"] = "a";
    fake.searches["a"] = {{"a", FILE}};
    run_append({"append", "/out", "none*", "a"});
    EXPECT_EQ(calls_of("GetFullPathNameA").size(), 2u) << "the full path is made for every pattern";
    EXPECT_EQ(calls_of("FindClose"), (calls{"FindClose(a)"}));
    EXPECT_EQ(fake.files["out"], "a");
}

TEST_F(driver_test, each_search_is_told_the_pattern_after_it_right_after_it_opens) {
    fake.files["C:\\work\\a1"] = "a";
    fake.files["C:\\work\\b1"] = "b";
    fake.searches["a*"] = {{"a1", FILE}};
    fake.searches["b*"] = {{"b1", FILE}};
    run_append({"append", "/out", "a*", "none*", "b*"});
    calls searches;
    for (const std::string &call : fake.calls)
        if (call.rfind("Find", 0) == 0 || call.rfind("hint_next_pattern", 0) == 0)
            searches.push_back(call);
    EXPECT_EQ(searches, (calls{"FindFirstFileA(a*)", "hint_next_pattern(a*, none*)", "FindNextFileA(a*)",
                               "FindClose(a*)", "FindFirstFileA(none*)", "FindFirstFileA(b*)",
                               "hint_next_pattern(b*, none)", "FindNextFileA(b*)", "FindClose(b*)"}))
        << "the next pattern on the command line, whether or not it matches; none after the last";
    auto first = std::find(fake.calls.begin(), fake.calls.end(), "FindFirstFileA(a*)");
    ASSERT_NE(first, fake.calls.end());
    EXPECT_EQ(*(first + 1), "hint_next_pattern(a*, none*)") << "before the first match is copied";
    EXPECT_EQ(fake.files["out"], "ab");
}

// The platform keeps room for the handles the copy says it holds: the hint comes before any other
// call, and no run holds more at once, whatever fails.
TEST_F(driver_test, the_handles_held_are_hinted_first_and_never_exceeded) {
    fake.files["C:\\work\\a"] = "A";
    fake.files["C:\\work\\b"] = "B";
    fake.searches["*"] = {{"a", FILE}, {"missing", FILE}, {"b", FILE}};
    fake.fail["CreateFileA"] = {5}; // one output will not open: b goes to standard output
    run_append({"append", "/out", "*", "*"});
    EXPECT_EQ(fake.handles_hinted, 2u);
    EXPECT_EQ(fake.calls_before_hint, 0u) << "before the first delete and the first search";
    EXPECT_EQ(fake.most_open_handles, 2) << "the output and the source, never more";
    EXPECT_EQ(fake.files["out"], "AAB");
    EXPECT_EQ(fake.standard_output, "B");
}

TEST_F(driver_test, a_search_that_fails_midway_ends_that_pattern) {
    fake.files["C:\\work\\a"] = "a";
    fake.files["C:\\work\\b"] = "b";
    fake.searches["*"] = {{"a", FILE}, {"b", FILE}};
    fake.fail["FindNextFileA"] = {1};
    run_append({"append", "/out", "*"});
    EXPECT_EQ(fake.files["out"], "a");
    EXPECT_EQ(calls_of("FindClose").size(), 1u);
}

TEST_F(driver_test, the_copy_opens_the_name_the_search_reports_not_the_pattern) {
    fake.files["C:\\work\\README.TXT"] = "r";
    fake.searches["readme.txt"] = {{"README.TXT", FILE}};
    run_append({"append", "/out", "readme.txt"});
    EXPECT_EQ(fake.files["out"], "r");
}

TEST_F(driver_test, an_output_name_of_999_characters_is_used) {
    std::string name(999, 'n');
    run_append({"append", "/" + name});
    EXPECT_EQ(fake.calls, (calls{"DeleteFileA(" + name + ")", "ExitProcess(1)"}));
}

TEST_F(driver_test, an_output_name_too_long_for_its_buffer_is_refused_whole) {
    fake.files["C:\\work\\a"] = "a";
    fake.searches["a"] = {{"a", FILE}};
    std::string name(1000, 'n');
    fake.files[name.substr(0, 999)] = "must stay";
    run_append({"append", "/" + name, "a"});
    EXPECT_EQ(fake.calls, (calls{"ExitProcess(1)"})) << "nothing deleted, searched or written";
    EXPECT_EQ(fake.files[name.substr(0, 999)], "must stay");
}

struct path_case {
    const char *name;
    fake_full_path answer;
};

void PrintTo(const path_case &c, std::ostream *out) {
    *out << c.name;
}

class driver_full_path : public driver_test, public testing::WithParamInterface<path_case> {};

TEST_P(driver_full_path, a_pattern_without_a_usable_full_path_adds_nothing) {
    fake.files["C:\\x\\a"] = "a";
    fake.searches["p"] = {{"a", FILE}};
    fake.full_paths["p"] = GetParam().answer;
    run_append({"append", "/out", "p"});
    EXPECT_TRUE(calls_of("FindFirstFileA").empty());
    EXPECT_TRUE(calls_of("CreateFileA").empty());
}

INSTANTIATE_TEST_SUITE_P(answers, driver_full_path,
                         testing::Values(path_case{"failed", {"", -1, 0}},
                                         path_case{"does_not_fit", {std::string(1200, 'p'), 1100, 1201}},
                                         path_case{"exactly_the_buffer", {std::string(1000, 'p'), 990, 1000}},
                                         path_case{"no_last_component", {"C:\\x\\", -1, 5}}),
                         [](const testing::TestParamInfo<path_case> &info) { return info.param.name; });

TEST_F(driver_test, a_match_whose_name_does_not_fit_after_the_directory_is_skipped) {
    std::string directory = "C:\\" + std::string(990, 'd') + "\\";
    fake.full_paths["p"] = {directory + "p", static_cast<long>(directory.size()),
                            static_cast<DWORD>(directory.size() + 1)};
    std::string fits(1000 - directory.size() - 1, 'f');
    fake.files[directory + fits] = "fits";
    fake.searches["p"] = {{fits + "x", FILE}, {fits, FILE}};
    run_append({"append", "/out", "p"});
    EXPECT_EQ(calls_of("CreateFileA").size(), 2u) << "only the match that fits is opened";
    EXPECT_EQ(fake.files["out"], "fits");
}

TEST_F(driver_test, a_name_without_its_terminator_is_skipped) {
    fake.files["C:\\work\\b"] = "b";
    fake.searches["*"] = {{std::string(sizeof WIN32_FIND_DATAA::cFileName, 'u'), FILE}, {"b", FILE}};
    run_append({"append", "/out", "*"});
    EXPECT_EQ(fake.files["out"], "b");
    EXPECT_EQ(calls_of("CreateFileA").size(), 2u) << "the output and b: a name without its NUL is never opened";
}

struct long_name_case {
    const char *name;
    std::size_t size; // the found name's bytes
    bool copied;
};

void PrintTo(const long_name_case &c, std::ostream *out) {
    *out << c.name;
}

class driver_long_name : public driver_test, public testing::WithParamInterface<long_name_case> {};

// C:\work\* leaves 992 bytes of full_path for a name and its NUL: every longer name is skipped, and the
// search goes on; every shorter one is copied, also past the 259 bytes of KERNEL32's MAX_PATH.
TEST_P(driver_long_name, a_found_name_is_copied_whole_when_it_fits_the_room_and_skipped_when_not) {
    const std::string name(GetParam().size, 'n');
    fake.files["C:\\work\\" + name] = "long ";
    fake.files["C:\\work\\b"] = "b";
    fake.searches["*"] = {{name, FILE}, {"b", FILE}};
    run_append({"append", "/out", "*"});
    EXPECT_EQ(fake.files["out"], GetParam().copied ? "long b" : "b");
    EXPECT_EQ(calls_of("CreateFileA").size(), GetParam().copied ? 4u : 2u) << "a skipped name is never opened";
}

INSTANTIATE_TEST_SUITE_P(table, driver_long_name,
                         testing::Values(long_name_case{"of_259_bytes", 259, true},
                                         long_name_case{"of_301_bytes", 301, true},
                                         long_name_case{"of_765_bytes", 765, true},
                                         long_name_case{"that_just_fits", 991, true},
                                         long_name_case{"one_byte_past_the_room", 992, false},
                                         long_name_case{"past_the_path_buffer", 1500, false}),
                         [](const testing::TestParamInfo<long_name_case> &info) { return info.param.name; });

TEST_F(driver_test, matches_that_will_not_open_still_open_and_close_the_output) {
    fake.searches["*"] = {{"gone", FILE}};
    run_append({"append", "/out", "*"});
    EXPECT_EQ(fake.files.at("out"), "") << "created by the open, and left empty";
}

} // namespace
