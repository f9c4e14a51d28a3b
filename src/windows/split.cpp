// The command-line splitter: blanks and tabs separate, double quotes hold them, nothing escapes.
#include "windows/split.h"

#include "platform.h"

#include <cstring>

namespace {

bool is_separator(char c) {
    return c == ' ' || c == '\t';
}

// Walks the line once by the splitting rules and gives the number of arguments. With texts null it
// only counts; otherwise it stores each argument's start in the next entry of vector and its text,
// quotes dropped and NUL-terminated, at the next free byte of texts. Both passes run this one walk,
// so the copy finds exactly what the count found.
int walk(const char *line, char *texts, char **vector) {
    int count = 0;
    for (;;) {
        while (is_separator(*line))
            ++line;
        if (*line == '\0')
            return count;
        if (texts != nullptr)
            vector[count] = texts;
        ++count;
        bool quoted = false;
        for (; *line != '\0' && (quoted || !is_separator(*line)); ++line) {
            if (*line == '"')
                quoted = !quoted;
            else if (texts != nullptr)
                *texts++ = *line;
        }
        if (texts != nullptr)
            *texts++ = '\0';
    }
}

} // namespace

split_arguments split_command_line(const char *command_line) {
    // No text is longer than its stretch of the line, and each NUL takes the place of the separator
    // or of the line's own NUL that ends the argument.
    auto *texts = static_cast<char *>(HeapAlloc(GetProcessHeap(), 0, std::strlen(command_line) + 1));
    if (texts == nullptr)
        return {0, nullptr};
    int count = walk(command_line, nullptr, nullptr);
    if (count == 0)
        return {0, nullptr};
    auto *vector = static_cast<char **>(HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(count) * sizeof(char *)));
    if (vector == nullptr)
        return {0, nullptr};
    walk(command_line, texts, vector);
    return {count, vector};
}
