// Fuzzes the command-line splitter against a one-pass model of its rules, over the fake's storage.
#include "fake_platform.h"
#include "windows/split.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The rules in one pass: outside a quoted run a blank or tab ends the argument being built; a double
// quote turns the run on or off and is never text; every other byte is text.
std::vector<std::string> model(const std::string &line) {
    std::vector<std::string> arguments;
    std::string text;
    bool in_argument = false;
    bool quoted = false;
    for (char byte : line) {
        if (!quoted && (byte == ' ' || byte == '\t')) {
            if (in_argument)
                arguments.push_back(text);
            text.clear();
            in_argument = false;
            continue;
        }
        in_argument = true;
        if (byte == '"')
            quoted = !quoted;
        else
            text += byte;
    }
    if (in_argument)
        arguments.push_back(text);
    return arguments;
}

void check(bool holds) {
    if (!holds)
        std::abort();
}

} // namespace

// The first byte picks a storage request to refuse (1 or 2) or none; the rest, to its first NUL, is the line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    reset_fake();
    int refused = data[0] % 4;
    if (refused == 1 || refused == 2)
        fake.fail["HeapAlloc"] = {refused};
    std::string line(reinterpret_cast<const char *>(data + 1), size - 1);
    line = line.substr(0, line.find('\0'));
    std::vector<char> given(line.begin(), line.end());
    given.push_back('\0');

    split_arguments result = split_command_line(given.data());
    std::vector<std::string> wanted = model(line);

    check(std::string(given.data()) == line && given.size() == line.size() + 1); // only read
    check(fake.storage_requests.size() <= 2);
    bool got_storage = true;
    for (const fake_storage &request : fake.storage_requests)
        got_storage = got_storage && request.block != nullptr;
    if (!got_storage || wanted.empty()) {
        check(result.count == 0 && result.vector == nullptr);
    } else {
        check(fake.storage_requests.size() == 2);
        check(fake.storage_requests[0].size == line.size() + 1);
        check(fake.storage_requests[1].size == wanted.size() * sizeof(char *));
        check(result.vector == fake.storage_requests[1].block);
        check(result.count == static_cast<int>(wanted.size()));
        // The texts lie back to back from the start of the text block.
        const char *next = static_cast<const char *>(fake.storage_requests[0].block);
        for (std::size_t index = 0; index < wanted.size(); ++index) {
            check(result.vector[index] == next);
            check(std::string(result.vector[index]) == wanted[index]);
            next += wanted[index].size() + 1;
        }
    }
    for (const fake_storage &request : fake.storage_requests)
        HeapFree(GetProcessHeap(), 0, request.block);
    return 0;
}
