// Fuzzes the directory search's wildcard matcher against a plain table-filling matcher.
#include "wildcard/wildcard.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Bytes in a whole character that starts at at, by decoding its value; 0 when none starts there.
std::size_t character_length(const std::string &text, std::size_t at) {
    auto byte = [&](std::size_t index) { return index < text.size() ? static_cast<unsigned char>(text[index]) : 0u; };
    unsigned lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead >= 0xF8)
        return 0;
    std::uint32_t value = lead & (0x7Fu >> length);
    for (std::size_t index = 1; index < length; ++index) {
        unsigned next = byte(at + index);
        if ((next & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (next & 0x3F);
    }
    static const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

// Where each character of name ends, as a step from every byte position.
std::vector<std::size_t> steps_of(const std::string &name) {
    bool valid = true;
    for (std::size_t at = 0; at < name.size() && valid;) {
        std::size_t length = character_length(name, at);
        valid = length != 0;
        at += length;
    }
    std::vector<std::size_t> steps(name.size());
    for (std::size_t at = 0; at < name.size(); ++at) {
        std::size_t length = valid ? character_length(name, at) : 1;
        steps[at] = length == 0 ? 1 : length;
    }
    return steps;
}

// matches[m][n]: the rest of mask from m matches the rest of name from n.
bool reference_match(const std::string &mask, const std::string &name) {
    if (mask == "*.*")
        return true;
    std::vector<std::size_t> steps = steps_of(name);
    std::size_t width = name.size() + 1;
    std::vector<char> matches((mask.size() + 1) * width, 0);
    auto at = [&](std::size_t m, std::size_t n) -> char & { return matches[m * width + n]; };
    at(mask.size(), name.size()) = 1;
    for (std::size_t m = mask.size(); m-- > 0;) {
        for (std::size_t n = name.size() + 1; n-- > 0;) {
            bool here = n < name.size();
            std::size_t after = here ? n + steps[n] : n;
            if (after > name.size())
                after = name.size();
            if (mask[m] == '*')
                at(m, n) = static_cast<char>(at(m + 1, n) || (here && at(m, after)));
            else if (mask[m] == '?')
                at(m, n) = static_cast<char>(here && at(m + 1, after));
            else
                at(m, n) = static_cast<char>(here && mask[m] == name[n] && at(m + 1, n + 1));
        }
    }
    return at(0, 0) != 0;
}

} // namespace

// The input is the mask, a NUL, then the name; neither holds a NUL of its own.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size > 600 ? 600 : size);
    std::size_t split = input.find('\0');
    if (split == std::string::npos)
        return 0;
    std::string mask = input.substr(0, split);
    std::string name = input.substr(split + 1);
    name = name.substr(0, name.find('\0'));
    if (name.empty())
        return 0; // a directory entry always has a name
    if (wildcard_match(mask.c_str(), name.c_str()) != reference_match(mask, name))
        std::abort();
    if (has_wildcard(mask.c_str()) != (mask.find_first_of("*?") != std::string::npos))
        std::abort();
    return 0;
}
