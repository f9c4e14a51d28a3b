// Serves a named pipe and stores every byte its clients send, for the rows whose output is that pipe.
//
//     pipe_server.exe NAME STORE
//
// Makes \\.\pipe\NAME (both ways, bytes, any number of instances), writes "ready" and a line feed to
// standard output, then takes one client after another, a new instance always listening, and appends
// what each sends to the file STORE (made afresh). It ends once a client that sent bytes has closed
// its end; a client that sends nothing (an open that only looks) is let go and the next awaited.
// Statuses: 0 done, 125 wrong usage, 126 the store, 127 the pipe.
#include <windows.h>

#include <cstring>

namespace {

constexpr DWORD PIPE_BUFFER_SIZE = 65536;
char name[MAX_PATH];
char buffer[PIPE_BUFFER_SIZE];

HANDLE new_instance() {
    return CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER_SIZE, PIPE_BUFFER_SIZE, 0, nullptr);
}

// Every byte that one client sends, to its end, appended to store; the count.
unsigned long long serve(HANDLE pipe, HANDLE store) {
    unsigned long long total = 0;
    DWORD count = 0;
    while (ReadFile(pipe, buffer, PIPE_BUFFER_SIZE, &count, nullptr) != FALSE || GetLastError() == ERROR_MORE_DATA) {
        DWORD written = 0;
        if (count > 0 && (WriteFile(store, buffer, count, &written, nullptr) == FALSE || written != count))
            ExitProcess(126);
        total += count;
    }
    return total;
}

} // namespace

int main(int argument_count, char **arguments) {
    if (argument_count != 3 || std::strlen(arguments[1]) + 10 > MAX_PATH)
        ExitProcess(125);
    std::strcpy(name, "\\\\.\\pipe\\");
    std::strcat(name, arguments[1]);
    HANDLE store = CreateFileA(arguments[2], GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (store == INVALID_HANDLE_VALUE)
        ExitProcess(126);
    HANDLE listening = new_instance();
    if (listening == INVALID_HANDLE_VALUE)
        ExitProcess(127);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "ready\n", 6, &written, nullptr);
    for (unsigned long long got = 0; got == 0;) {
        if (ConnectNamedPipe(listening, nullptr) == FALSE && GetLastError() != ERROR_PIPE_CONNECTED)
            ExitProcess(127);
        HANDLE connected = listening;
        // The next client finds an instance at once, however soon after this one it comes.
        listening = new_instance();
        if (listening == INVALID_HANDLE_VALUE)
            ExitProcess(127);
        got = serve(connected, store);
        DisconnectNamedPipe(connected);
        CloseHandle(connected);
    }
    CloseHandle(listening);
    CloseHandle(store);
    ExitProcess(0);
}
