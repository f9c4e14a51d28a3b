// The wildcard matcher of the POSIX layer's directory search.
#include "wildcard/wildcard.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Room for the match state of a name as long as a Windows path may be (MAX_PATH, 260) and its end:
// every directory entry's name fits.
constexpr std::size_t FIXED_NAME_ROOM = 261;

// Length of the valid UTF-8 sequence at text, or 0 when none starts there.
int utf8_sequence(const unsigned char *text) {
    unsigned char lead = text[0];
    if (lead < 0x80)
        return 1;
    int length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong
        if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90; // overlong
        if (lead == 0xF4)
            high = 0x8F; // past U+10FFFF
    } else {
        return 0;
    }
    if (text[1] < low || text[1] > high)
        return 0;
    for (int index = 2; index < length; ++index)
        if (text[index] < 0x80 || text[index] > 0xBF)
            return 0;
    return length;
}

bool valid_utf8(const unsigned char *text) {
    while (*text != 0) {
        int length = utf8_sequence(text);
        if (length == 0)
            return false;
        text += length;
    }
    return true;
}

// Matches the whole of name, of length bytes, against mask, using reached (length + 1 bytes) as
// the set of every position in name that the mask read so far can have reached. A literal byte
// may stop inside a character, and a '*' from there runs on from that byte, so one remembered
// '*' to go back to is not enough: keep them all.
bool match_from_start(const unsigned char *mask, const unsigned char *name, std::size_t length,
                      unsigned char *reached) {
    bool by_sequence = valid_utf8(name);
    // One character of name: a UTF-8 sequence, or a byte where none starts.
    auto step = [&](std::size_t at) {
        int size = by_sequence ? utf8_sequence(name + at) : 1;
        return at + static_cast<std::size_t>(size > 0 ? size : 1);
    };
    std::memset(reached, 0, length + 1);
    reached[0] = 1;
    for (; *mask != 0; ++mask) {
        if (*mask == '*') {
            for (std::size_t at = 0; at < length; ++at)
                if (reached[at] != 0)
                    reached[step(at)] = 1; // steps only go forward, so runs chain within this pass
            continue;
        }
        bool any = false;
        for (std::size_t at = length + 1; at-- > 0;) {
            bool from = reached[at] != 0 && at < length;
            reached[at] = 0;
            if (from && (*mask == '?' || *mask == name[at])) {
                reached[*mask == '?' ? step(at) : at + 1] = 1;
                any = true;
            }
        }
        if (!any)
            return false;
    }
    return reached[length] != 0;
}

} // namespace

bool has_wildcard(const char *mask) {
    return std::strpbrk(mask, "*?") != nullptr;
}

bool wildcard_match(const char *mask_text, const char *name_text) {
    if (std::strcmp(mask_text, "*.*") == 0)
        return true;
    std::size_t length = std::strlen(name_text);
    // A directory entry's name fits the fixed area; only a longer name needs storage.
    unsigned char fixed[FIXED_NAME_ROOM];
    auto *reached = length < sizeof fixed ? fixed : static_cast<unsigned char *>(std::malloc(length + 1));
    if (reached == nullptr)
        return false;
    bool matched = match_from_start(reinterpret_cast<const unsigned char *>(mask_text),
                                    reinterpret_cast<const unsigned char *>(name_text), length, reached);
    if (reached != fixed)
        std::free(reached);
    return matched;
}
