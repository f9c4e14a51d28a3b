// Starts a Windows program with an exact command line read from a file, and ends with its exit status.
//
//     launcher.exe PROGRAM LINE_FILE
//
// Unlike a shell, nothing here quotes or escapes: LINE_FILE, in UTF-8, is the child's whole command
// line, so the child's own splitting is what the end-to-end cases see. It goes over as UTF-16, so that
// the child reads every character of it whatever this process's code page. Statuses of its own, for the
// cases to tell apart from the child's: 125 wrong usage, 126 the line file, 127 the child not started.
#include <windows.h>

namespace {

// The longest command line that CreateProcessW takes, and its NUL.
constexpr DWORD LINE_SIZE = 32768;
char line[LINE_SIZE];
wchar_t wide_line[LINE_SIZE];

} // namespace

int main(int argument_count, char **arguments) {
    if (argument_count != 3)
        ExitProcess(125);
    HANDLE file = CreateFileA(arguments[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        ExitProcess(126);
    DWORD size = 0;
    BOOL read = ReadFile(file, line, LINE_SIZE - 1, &size, nullptr);
    CloseHandle(file);
    if (read == FALSE)
        ExitProcess(126);
    line[size] = '\0';
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, line, -1, wide_line, LINE_SIZE) == 0)
        ExitProcess(126);
    wchar_t program[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, arguments[1], -1, program, MAX_PATH) == 0)
        ExitProcess(125);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child{};
    if (CreateProcessW(program, wide_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child) == FALSE)
        ExitProcess(127);
    CloseHandle(child.hThread);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 127;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hProcess);
    ExitProcess(status);
}
