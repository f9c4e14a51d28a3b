// The command-line splitter over the fake platform's storage: the splitting rules and what it stores where.
#include "core/append.h"
#include "core/streams.h"
#include "fake_platform.h"
#include "windows/split.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using texts = std::vector<std::string>;

class split_test : public testing::Test {
  protected:
    void SetUp() override {
        reset_fake();
    }
    // The splitter holds its blocks to the end of the process; a test gives them back.
    void TearDown() override {
        for (const fake_storage &request : fake.storage_requests)
            HeapFree(GetProcessHeap(), 0, request.block);
    }

    // Splits line and checks what must hold of every split: the line is left as it was, the text block
    // has the line's length plus one and the vector exactly the count, both asked for once and in that
    // order, and the texts lie back to back from the start of the text block, none holding a double quote.
    static texts split(const std::string &line) {
        std::size_t first_request = fake.storage_requests.size();
        std::vector<char> copy(line.begin(), line.end());
        copy.push_back('\0');
        split_arguments result = split_command_line(copy.data());
        EXPECT_EQ(std::string(copy.data(), copy.size() - 1), line) << "the line was changed";
        EXPECT_EQ(copy.back(), '\0');

        std::vector<fake_storage> requests(fake.storage_requests.begin() + static_cast<long>(first_request),
                                           fake.storage_requests.end());
        if (result.count == 0) {
            EXPECT_EQ(result.vector, nullptr);
            EXPECT_EQ(requests.size(), 1u) << "no vector is asked for when there is nothing to point at";
            return {};
        }
        EXPECT_EQ(requests.size(), 2u);
        if (requests.size() != 2)
            return {};
        EXPECT_EQ(requests[0].size, line.size() + 1);
        EXPECT_EQ(requests[1].size, static_cast<SIZE_T>(result.count) * sizeof(char *));
        EXPECT_EQ(static_cast<void *>(result.vector), requests[1].block);

        auto *block = static_cast<char *>(requests[0].block);
        const char *next = block;
        texts found;
        for (int index = 0; index < result.count; ++index) {
            const char *text = result.vector[index];
            EXPECT_EQ(text, next) << "argument " << index << " does not follow the one before";
            if (text != next)
                return found;
            std::size_t room = static_cast<std::size_t>(block + requests[0].size - text);
            std::size_t length = strnlen(text, room);
            EXPECT_LT(length, room) << "argument " << index << " runs past the text block";
            if (length == room)
                return found;
            found.emplace_back(text, length);
            EXPECT_EQ(found.back().find('"'), std::string::npos) << "a text holds a double quote";
            next = text + length + 1;
        }
        return found;
    }
};

struct split_case {
    std::string line;
    texts arguments;
};

void PrintTo(const split_case &c, std::ostream *out) {
    *out << testing::PrintToString(c.line);
}

class split_table : public split_test, public testing::WithParamInterface<split_case> {};

TEST_P(split_table, splits_into_these_arguments) {
    EXPECT_EQ(split(GetParam().line), GetParam().arguments);
}

// Whole command lines and their arguments, argument 0 first.
const split_case LINES[] = {
    {R"(a "b c" d)", {"a", "b c", "d"}},
    {R"(a"b c"d)", {"ab cd"}},
    {R"(ab"c d"ef g)", {"abc def", "g"}},
    {R"("a b" "c"d "e)", {"a b", "cd", "e"}},
    {R"(x "" y)", {"x", "", "y"}},
    {R"(a "" "" b)", {"a", "", "", "b"}},
    {R"(x "")", {"x", ""}},
    {R"(x ")", {"x", ""}}, // a quoted run opened at the end of the line
    {R"(x"")", {"x"}},
    {R"(""x)", {"x"}},
    {R"(x")", {"x"}},
    {R"("a""b")", {"ab"}},
    {R"("""")", {""}},
    {R"(""")", {""}},
    {R"(a "b c)", {"a", "b c"}},
    {R"(a\"b c)", {R"(a\b c)"}}, // no escape: the quote opens a run that is never closed
    {R"("D:\My Tools\app.exe" /out.txt *.c)", {R"(D:\My Tools\app.exe)", "/out.txt", "*.c"}},
    {R"(app /"out file.txt" "my dir\*.txt")", {"app", "/out file.txt", R"(my dir\*.txt)"}},
    {R"(app "/out file.txt" *.c)", {"app", "/out file.txt", "*.c"}},
    {" \t a\t\t b \t c \t", {"a", "b", "c"}}, // separators before, between and after, in any mix
    {"a \"b  ", {"a", "b  "}},                // an unclosed run keeps the blanks at the end
    {"a \"b\tc\" d", {"a", "b\tc", "d"}},
    {"a\nb c\rd e\vf\fg", {"a\nb", "c\rd", "e\vf\fg"}}, // control bytes are ordinary characters
    {"append.exe", {"append.exe"}},
    {"\xe9t\xe9 \"\x80 \xff\"", {"\xe9t\xe9", "\x80 \xff"}},
    {"%PATH% a*b?c", {"%PATH%", "a*b?c"}}, // nothing is expanded
};

INSTANTIATE_TEST_SUITE_P(lines, split_table, testing::ValuesIn(LINES));

TEST_F(split_test, an_empty_line_or_one_of_separators_gives_no_arguments) {
    for (const char *line : {"", " ", "\t", " \t  \t"}) {
        SCOPED_TRACE(testing::PrintToString(line));
        EXPECT_EQ(split(line), texts{});
    }
}

TEST_F(split_test, without_a_text_block_nothing_is_stored_and_the_driver_gets_no_arguments) {
    fake.fail["HeapAlloc"] = {1};
    char line[] = "app /out.txt *.txt";
    split_arguments result = split_command_line(line);
    EXPECT_EQ(result.count, 0);
    EXPECT_EQ(result.vector, nullptr);
    ASSERT_EQ(fake.storage_requests.size(), 1u) << "no vector is asked for without a text block";

    set_up_standard_output(GetStdHandle(STD_OUTPUT_HANDLE));
    EXPECT_THROW(append_main(result.count, result.vector), fake_exit);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"ExitProcess(1)"})) << "nothing deleted, searched or written";
}

TEST_F(split_test, without_a_vector_the_driver_gets_no_arguments) {
    fake.fail["HeapAlloc"] = {2};
    char line[] = "app /out.txt *.txt";
    split_arguments result = split_command_line(line);
    EXPECT_EQ(result.count, 0);
    EXPECT_EQ(result.vector, nullptr);
    ASSERT_EQ(fake.storage_requests.size(), 2u);
    EXPECT_EQ(fake.storage_requests[1].block, nullptr);
    EXPECT_STREQ(line, "app /out.txt *.txt");
}

// A few thousand lines of the bytes that matter, in random mixes: every split keeps the checks of split(),
// which AddressSanitizer backs by catching any store outside the two blocks, and quoting every argument
// whole and joining them with blanks splits back into the same arguments.
TEST_F(split_test, generated_lines_split_consistently) {
    const char bytes[] = {' ', '\t', '"', '"', 'a', 'b', '\\', '\n', '*', '\xe9'};
    std::mt19937 random(20240603);
    std::uniform_int_distribution<std::size_t> pick(0, sizeof bytes - 1);
    std::uniform_int_distribution<std::size_t> length_of(0, 40);
    for (int round = 0; round < 4000; ++round) {
        std::string line;
        for (std::size_t length = length_of(random); line.size() < length;)
            line += bytes[pick(random)];
        SCOPED_TRACE(testing::PrintToString(line));
        texts arguments = split(line);
        std::string quoted;
        for (const std::string &text : arguments)
            quoted += (quoted.empty() ? "\"" : " \"") + text + "\"";
        EXPECT_EQ(split(quoted), arguments);
        if (HasFailure())
            break;
    }
}

} // namespace
