// Splitting the one-string command line into the argument count and vector that the driver takes.
#pragma once

struct split_arguments {
    int count;     // the program's name included
    char **vector; // exactly count entries and no end marker; null when count is 0
};

// Splits command_line at blanks and tabs outside double-quoted runs; there is no escape character.
// The line is only read. Its two blocks of storage come from the process heap and are held to the end;
// when either cannot be obtained the result is no arguments at all.
split_arguments split_command_line(const char *command_line);
