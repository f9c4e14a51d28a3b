// The wildcard matcher: masks against names, UTF-8 characters and bytes, names past its fixed storage.
#include "wildcard/wildcard.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>

namespace {

struct match_case {
    const char *mask;
    const char *name;
    bool matches;
};

void PrintTo(const match_case &c, std::ostream *out) {
    *out << "'" << c.mask << "' on '" << c.name << "'";
}

class wildcard_cases : public testing::TestWithParam<match_case> {};

TEST_P(wildcard_cases, match) {
    const match_case &c = GetParam();
    EXPECT_EQ(wildcard_match(c.mask, c.name), c.matches) << "mask '" << c.mask << "' name '" << c.name << "'";
}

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

// Names of 260 bytes (the longest path Windows names, MAX_PATH) and more, past the matcher's fixed
// storage: no directory entry is so long, but the matcher takes any name.
constexpr std::size_t MAX_PATH_BYTES = 260;
const std::string NAME_OF_MAX_PATH(MAX_PATH_BYTES, 'n');
const std::string NAME_PAST_MAX_PATH = std::string(MAX_PATH_BYTES, 'n') + "e";
const std::string NAME_OF_1000 = std::string(999, 'n') + "e";

INSTANTIATE_TEST_SUITE_P(long_names, wildcard_cases,
                         testing::Values(match_case{"*", NAME_OF_MAX_PATH.c_str(), true},
                                         match_case{"*e", NAME_OF_MAX_PATH.c_str(), false},
                                         match_case{"*", NAME_PAST_MAX_PATH.c_str(), true},
                                         match_case{"n*e", NAME_PAST_MAX_PATH.c_str(), true},
                                         match_case{"*n", NAME_PAST_MAX_PATH.c_str(), false},
                                         match_case{"*?e", NAME_OF_1000.c_str(), true},
                                         match_case{"?", NAME_OF_1000.c_str(), false}));

} // namespace
