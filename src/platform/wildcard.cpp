// The wildcard matcher of the POSIX layer's directory search.
#include "wildcard.h"

#include <cstring>

namespace {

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

} // namespace

bool has_wildcard(const char *mask) {
    return std::strpbrk(mask, "*?") != nullptr;
}

bool wildcard_match(const char *mask_text, const char *name_text) {
    if (std::strcmp(mask_text, "*.*") == 0)
        return true;
    auto mask = reinterpret_cast<const unsigned char *>(mask_text);
    auto name = reinterpret_cast<const unsigned char *>(name_text);
    bool by_sequence = valid_utf8(name);
    // One character of name: a UTF-8 sequence, or a byte where none starts.
    auto step = [by_sequence](const unsigned char *at) {
        int length = by_sequence ? utf8_sequence(at) : 1;
        return length > 0 ? length : 1;
    };

    // The last '*' seen, and where in name its run would end next if the rest fails.
    const unsigned char *after_star = nullptr;
    const unsigned char *star_end = nullptr;
    while (*name != 0) {
        if (*mask == '*') {
            after_star = ++mask;
            star_end = name;
        } else if (*mask == '?') {
            ++mask;
            name += step(name);
        } else if (*mask == *name) {
            ++mask;
            ++name;
        } else if (after_star != nullptr) {
            star_end += step(star_end);
            name = star_end;
            mask = after_star;
        } else {
            return false;
        }
    }
    while (*mask == '*')
        ++mask;
    return *mask == 0;
}
