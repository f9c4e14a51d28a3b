// Holds a file open for appending, sharing delete as Wine's cmd does for `>>`, and starts a command with it as standard
// output.
//
//     hold_output.exe FILE PROGRAM ARGUMENTS...
//
// FILE is opened as cmd opens the target of `>>` (write access, every sharing, made when missing,
// positioned at its end) and stays open until the command ends; PROGRAM (the launcher, say) gets it as
// standard output. Ends with the command's status; 125 wrong usage, 126 the file, 127 not started.
#include <windows.h>

#include <cstring>

namespace {

// The longest command line that CreateProcessA takes, and its NUL.
constexpr std::size_t LINE_SIZE = 32768;
char line[LINE_SIZE];

// Puts each argument in double quotes (none of the runner's holds one) after what line holds.
bool add_word(std::size_t *length, const char *word) {
    std::size_t size = std::strlen(word);
    if (*length + size + 4 > LINE_SIZE)
        return false;
    if (*length > 0)
        line[(*length)++] = ' ';
    line[(*length)++] = '"';
    std::memcpy(line + *length, word, size);
    *length += size;
    line[(*length)++] = '"';
    line[*length] = '\0';
    return true;
}

} // namespace

int main(int argument_count, char **arguments) {
    if (argument_count < 3)
        ExitProcess(125);
    std::size_t length = 0;
    for (int at = 2; at < argument_count; ++at) {
        if (!add_word(&length, arguments[at]))
            ExitProcess(125);
    }
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE held = CreateFileA(arguments[1], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              &inherited, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        ExitProcess(126);
    LARGE_INTEGER none{};
    SetFilePointerEx(held, none, nullptr, FILE_END);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = held;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child{};
    if (CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child) == FALSE)
        ExitProcess(127);
    CloseHandle(child.hThread);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 127;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hProcess);
    CloseHandle(held);
    ExitProcess(status);
}
