// The recording fake platform that the driver and stream tests link in place of a real one.
#include "fake_platform.h"

#include "core/append.h"
#include "core/streams.h"

#include <algorithm>
#include <cstring>
#include <utility>

fake_platform fake;

namespace {

struct fake_handle {
    enum kinds { file, search, standard };
    fake_handle(kinds handle_kind, std::string handle_name) : kind(handle_kind), name(std::move(handle_name)) {}
    kinds kind;
    std::string name;
    bool writing = false;
    bool exclusive = false;
    std::size_t position = 0;
    std::vector<fake_entry> entries;
    std::size_t next = 0;
};

fake_handle standard_handle(fake_handle::standard, "stdout");

void log(const std::string &line) {
    fake.calls.push_back(line);
}

// Counts one call of operation and tells whether it is to fail.
bool fails(const std::string &operation) {
    int number = ++fake.counts[operation];
    auto found = fake.fail.find(operation);
    return found != fake.fail.end() && found->second.count(number) != 0;
}

bool is_short(const std::string &operation) {
    auto found = fake.short_write.find(operation);
    return found != fake.short_write.end() && found->second.count(fake.counts[operation]) != 0;
}

std::vector<fake_handle *> open_files;

bool held_exclusively(const std::string &name) {
    return std::any_of(open_files.begin(), open_files.end(),
                       [&](fake_handle *handle) { return handle->name == name && handle->exclusive; });
}

std::string describe_access(DWORD access) {
    std::string text;
    if ((access & GENERIC_READ) != 0)
        text += "read";
    if ((access & GENERIC_WRITE) != 0)
        text += text.empty() ? "write" : "|write";
    return text;
}

std::string describe_share(DWORD share) {
    if (share == 0)
        return "none";
    return share == FILE_SHARE_READ ? "read" : std::to_string(share);
}

std::string describe_disposition(DWORD disposition) {
    switch (disposition) {
    case OPEN_EXISTING: return "OPEN_EXISTING";
    case OPEN_ALWAYS: return "OPEN_ALWAYS";
    default: return std::to_string(disposition);
    }
}

void fill(LPWIN32_FIND_DATAA found, const fake_entry &entry) {
    *found = WIN32_FIND_DATAA{};
    found->dwFileAttributes = entry.attributes;
    std::size_t length = std::min(entry.name.size(), sizeof found->cFileName);
    std::memcpy(found->cFileName, entry.name.data(), length);
    if (length < sizeof found->cFileName)
        found->cFileName[length] = '\0'; // a name of MAX_PATH bytes or more is left unterminated
}

} // namespace

void reset_fake() {
    for (fake_handle *handle : open_files)
        delete handle;
    open_files.clear();
    fake = fake_platform{};
}

UINT run_append(const std::vector<std::string> &arguments) {
    std::vector<std::string> texts = arguments;
    std::vector<char *> vector;
    for (std::string &text : texts)
        vector.push_back(text.data());
    set_up_standard_output(GetStdHandle(STD_OUTPUT_HANDLE));
    try {
        append_main(static_cast<int>(vector.size()), vector.data());
    } catch (const fake_exit &exit) {
        return exit.status;
    }
}

std::vector<std::string> calls_of(const std::string &operation) {
    std::vector<std::string> found;
    for (const std::string &call : fake.calls)
        if (call.compare(0, operation.size() + 1, operation + "(") == 0)
            found.push_back(call);
    return found;
}

HANDLE WINAPI FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA found) {
    log(std::string("FindFirstFileA(") + pattern + ")");
    auto search = fake.searches.find(pattern);
    if (fails("FindFirstFileA") || search == fake.searches.end() || search->second.empty())
        return INVALID_HANDLE_VALUE;
    auto *handle = new fake_handle(fake_handle::search, pattern);
    handle->entries = search->second;
    fill(found, handle->entries[0]);
    ++fake.open_searches;
    return handle;
}

BOOL WINAPI FindNextFileA(HANDLE search, LPWIN32_FIND_DATAA found) {
    auto *handle = static_cast<fake_handle *>(search);
    log("FindNextFileA(" + handle->name + ")");
    if (fails("FindNextFileA") || handle->next + 1 >= handle->entries.size())
        return FALSE;
    fill(found, handle->entries[++handle->next]);
    return TRUE;
}

void hint_next_pattern(HANDLE search, LPCSTR next_pattern) {
    auto *handle = static_cast<fake_handle *>(search);
    log("hint_next_pattern(" + handle->name + ", " + (next_pattern != nullptr ? next_pattern : "none") + ")");
}

BOOL WINAPI FindClose(HANDLE search) {
    auto *handle = static_cast<fake_handle *>(search);
    log("FindClose(" + handle->name + ")");
    --fake.open_searches;
    delete handle;
    return TRUE;
}

DWORD WINAPI GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR *file_part) {
    log(std::string("GetFullPathNameA(") + name + ", " + std::to_string(size) + ")");
    fake_full_path answer;
    auto chosen = fake.full_paths.find(name);
    if (chosen != fake.full_paths.end()) {
        answer = chosen->second;
    } else {
        answer.path = std::string("C:\\work\\") + name;
        std::size_t separator = answer.path.find_last_of("\\/");
        answer.name_start = separator + 1 < answer.path.size() ? static_cast<long>(separator + 1) : -1;
        answer.result = static_cast<DWORD>(answer.path.size());
        if (answer.path.size() + 1 > size)
            answer.result = static_cast<DWORD>(answer.path.size() + 1);
    }
    if (answer.path.size() + 1 <= size) {
        std::memcpy(buffer, answer.path.c_str(), answer.path.size() + 1);
        *file_part = answer.name_start < 0 ? nullptr : buffer + answer.name_start;
    }
    return answer.result;
}

BOOL WINAPI DeleteFileA(LPCSTR name) {
    log(std::string("DeleteFileA(") + name + ")");
    if (fails("DeleteFileA") || held_exclusively(name))
        return FALSE;
    return fake.files.erase(name) != 0 ? TRUE : FALSE;
}

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                          DWORD flags, HANDLE template_file) {
    log(std::string("CreateFileA(") + name + ", " + describe_access(access) + ", share " + describe_share(share) +
        ", " + describe_disposition(disposition) + ")");
    if (fails("CreateFileA") || security != nullptr || flags != 0 || template_file != nullptr)
        return INVALID_HANDLE_VALUE;
    bool exists = fake.files.count(name) != 0;
    if (!exists && disposition != OPEN_ALWAYS)
        return INVALID_HANDLE_VALUE;
    if (held_exclusively(name) || (share == 0 && std::any_of(open_files.begin(), open_files.end(),
                                                             [&](fake_handle *h) { return h->name == name; })))
        return INVALID_HANDLE_VALUE; // sharing violation
    if (!exists)
        fake.files[name] = "";
    auto *handle = new fake_handle(fake_handle::file, name);
    handle->writing = (access & GENERIC_WRITE) != 0;
    handle->exclusive = share == 0;
    open_files.push_back(handle);
    ++fake.open_handles;
    return handle;
}

BOOL WINAPI SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER position, DWORD method) {
    auto *handle = static_cast<fake_handle *>(file);
    log("SetFilePointerEx(" + handle->name + ", " + std::to_string(distance.QuadPart) + ", " +
        (method == FILE_END ? "FILE_END" : std::to_string(method)) + ")");
    if (fails("SetFilePointerEx") || method != FILE_END || distance.QuadPart != 0)
        return FALSE;
    handle->position = fake.files[handle->name].size();
    if (position != nullptr)
        position->QuadPart = static_cast<LONGLONG>(handle->position);
    return TRUE;
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD size_read, LPOVERLAPPED overlapped) {
    auto *handle = static_cast<fake_handle *>(file);
    *size_read = 0;
    if (fails("ReadFile") || overlapped != nullptr) {
        log("ReadFile(" + handle->name + ", " + std::to_string(size) + ") failed");
        return FALSE;
    }
    const std::string &contents = fake.files[handle->name];
    std::size_t count = std::min<std::size_t>(size, contents.size() - std::min(handle->position, contents.size()));
    if (fake.read_size_cap != 0)
        count = std::min<std::size_t>(count, fake.read_size_cap);
    std::memcpy(buffer, contents.data() + handle->position, count);
    handle->position += count;
    *size_read = static_cast<DWORD>(count);
    log("ReadFile(" + handle->name + ", " + std::to_string(size) + ") = " + std::to_string(count));
    return TRUE;
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD size_written, LPOVERLAPPED overlapped) {
    auto *handle = static_cast<fake_handle *>(file);
    log("WriteFile(" + handle->name + ", " + std::to_string(size) + ")");
    *size_written = 0;
    if (fails("WriteFile") || overlapped != nullptr)
        return FALSE;
    DWORD count = is_short("WriteFile") ? size / 2 : size;
    const char *bytes = static_cast<const char *>(buffer);
    if (handle->kind == fake_handle::standard) {
        if (fake.standard_output_closed)
            return FALSE;
        fake.standard_output.append(bytes, count);
    } else {
        if (!handle->writing)
            return FALSE;
        std::string &contents = fake.files[handle->name];
        contents.resize(std::max(contents.size(), handle->position));
        contents.replace(handle->position, count, bytes, count);
        handle->position += count;
    }
    *size_written = count;
    return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE object) {
    auto *handle = static_cast<fake_handle *>(object);
    log("CloseHandle(" + handle->name + ")");
    if (handle->kind != fake_handle::file)
        return FALSE;
    // A failed close still lets the handle go, as a close that reports bytes it could not write does.
    bool failed = fails("CloseHandle");
    open_files.erase(std::find(open_files.begin(), open_files.end(), handle));
    --fake.open_handles;
    delete handle;
    return failed ? FALSE : TRUE;
}

LONGLONG copy_in_kernel(HANDLE source, HANDLE output) {
    auto *from = static_cast<fake_handle *>(source);
    auto *to = static_cast<fake_handle *>(output);
    std::size_t moved = 0;
    if (fake.kernel_copy_limit >= 0 && from->kind == fake_handle::file && to->kind == fake_handle::file &&
        to->writing) {
        const std::string &contents = fake.files[from->name];
        std::size_t left = contents.size() - std::min(from->position, contents.size());
        moved = std::min(left, static_cast<std::size_t>(fake.kernel_copy_limit));
        fake.files[to->name] += contents.substr(from->position, moved);
        from->position += moved;
    }
    fake.kernel_copies.push_back("copy_in_kernel(" + from->name + ", " + to->name + ") = " + std::to_string(moved));
    return static_cast<LONGLONG>(moved);
}

HANDLE WINAPI GetProcessHeap() {
    return &fake;
}

LPVOID WINAPI HeapAlloc(HANDLE, DWORD, SIZE_T size) {
    if (fails("HeapAlloc") || fake.refuse_storage) {
        fake.storage_requests.push_back({size, nullptr});
        return nullptr;
    }
    ++fake.storage_blocks;
    void *block = ::operator new(size);
    std::memset(block, 0xA5, size); // fresh storage holds no zeros to lean on
    fake.storage_requests.push_back({size, block});
    return block;
}

BOOL WINAPI HeapFree(HANDLE, DWORD, LPVOID block) {
    if (block != nullptr)
        --fake.storage_blocks;
    ::operator delete(block);
    return TRUE;
}

HANDLE WINAPI GetStdHandle(DWORD which) {
    return which == STD_OUTPUT_HANDLE ? &standard_handle : INVALID_HANDLE_VALUE;
}

void WINAPI ExitProcess(UINT status) {
    log("ExitProcess(" + std::to_string(status) + ")");
    throw fake_exit{status};
}
