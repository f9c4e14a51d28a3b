// Fuzzes the driver and its streams over the recording fake: the input picks the arguments, the
// directory entries, the file contents and the platform calls that fail.
#include "core/append.h"
#include "core/streams.h"
#include "fake_platform.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

const std::string ROOT = "C:\\work\\"; // where the fake's full paths begin

// Directories a pattern may name: none, a short one, and long ones that leave a name 4, 3 or no
// bytes of room in the driver's buffer, or make the pattern's full path too long for it.
const std::vector<std::string> DIRECTORIES = {
    "", "d/", std::string(987, 'L') + "/", std::string(988, 'M') + "/", std::string(990, 'N') + "/",
};
const std::vector<std::string> NAMES = {"a",
                                        "b",
                                        "out",
                                        "x.txt",
                                        "sub",
                                        std::string(258, 'n'),
                                        std::string(259, 'n'),
                                        std::string(260, 'n'),
                                        std::string(300, 'n')};
const std::vector<std::string> OPERATIONS = {"FindFirstFileA",   "FindNextFileA", "DeleteFileA", "CreateFileA",
                                             "SetFilePointerEx", "ReadFile",      "WriteFile"};

std::string pick(FuzzedDataProvider &input, const std::vector<std::string> &from) {
    return from[input.ConsumeIntegralInRange<std::size_t>(0, from.size() - 1)];
}

// Mostly short, sometimes at or across the edges of the 4096-byte buffers.
std::string contents(FuzzedDataProvider &input) {
    std::size_t size = input.ConsumeIntegralInRange<std::size_t>(0, 300);
    if (input.ConsumeIntegralInRange<int>(0, 3) == 0)
        size = input.PickValueInArray<std::size_t>({4095, 4096, 4097, 8192, 8193}) - 2 + size % 5;
    std::string seed = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(1, 16));
    if (seed.empty())
        seed = "\n";
    std::string text = seed;
    while (text.size() < size)
        text += text; // doubling: a few appends, not one per seed
    text.resize(size);
    return text;
}

std::string as_text(const std::string &bytes) {
    std::string text;
    for (char byte : bytes) {
        if (byte == '\n')
            text += '\r';
        text += byte;
    }
    return text;
}

struct expected_run {
    std::map<std::string, std::string> files;
    std::string standard_output;
};

// What the run must leave behind when no platform call fails.
expected_run expect(const std::vector<std::string> &arguments) {
    expected_run run{fake.files, ""};
    std::size_t first_pattern = 1;
    std::string output_name;
    if (arguments.size() > 1 && arguments[1][0] == '/') {
        output_name = arguments[1].substr(1);
        if (output_name.size() >= PATH_BUFFER_SIZE)
            return run; // refused before anything is deleted
        run.files.erase(output_name);
        first_pattern = 2;
    }
    for (std::size_t index = first_pattern; index < arguments.size(); ++index) {
        const std::string &pattern = arguments[index];
        std::string path = ROOT + pattern;
        long name_start = -1;
        std::size_t separator = path.find_last_of("\\/");
        if (separator + 1 < path.size())
            name_start = static_cast<long>(separator + 1);
        DWORD length = static_cast<DWORD>(path.size());
        auto chosen = fake.full_paths.find(pattern);
        if (chosen != fake.full_paths.end()) {
            path = chosen->second.path;
            name_start = chosen->second.name_start;
            length = chosen->second.result;
        }
        if (length == 0 || length >= PATH_BUFFER_SIZE || path.size() >= PATH_BUFFER_SIZE || name_start < 0)
            continue;
        auto search = fake.searches.find(pattern);
        if (search == fake.searches.end())
            continue;
        for (const fake_entry &entry : search->second) {
            if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                continue;
            if (entry.name.size() + 1 > sizeof WIN32_FIND_DATAA::cFileName ||
                static_cast<std::size_t>(name_start) + entry.name.size() + 1 > PATH_BUFFER_SIZE)
                continue;
            std::string source = path.substr(0, static_cast<std::size_t>(name_start)) + entry.name;
            auto found = run.files.find(source);
            if (output_name.empty()) {
                if (found != run.files.end())
                    run.standard_output += as_text(found->second);
                continue;
            }
            std::string &output = run.files[output_name]; // the open creates it
            found = run.files.find(source);
            if (source != output_name && found != run.files.end())
                output += found->second;
        }
    }
    return run;
}

std::size_t written_size(const std::string &call) {
    return std::strtoul(call.c_str() + call.rfind(", ") + 2, nullptr, 10);
}

void check(bool holds) {
    if (!holds)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    reset_fake();
    // One-byte buffers make every byte a call: rarely, and over short files only.
    fake.refuse_storage = input.ConsumeIntegralInRange<int>(0, 15) == 0;

    auto file_count = input.ConsumeIntegralInRange<int>(0, 6);
    for (int index = 0; index < file_count; ++index)
        fake.files[ROOT + pick(input, DIRECTORIES) + pick(input, NAMES)] =
            fake.refuse_storage ? contents(input).substr(0, 300) : contents(input);

    std::vector<std::string> arguments = {"append"};
    switch (input.ConsumeIntegralInRange<int>(0, 6)) {
    case 0: break;
    case 1: arguments.push_back("/"); break;
    case 2: arguments.push_back("/" + ROOT + "out"); break; // what the search of "out" or "*" gives
    case 3: arguments.push_back("/out"); break;
    case 4: arguments.push_back("/" + std::string(999, 'o')); break;
    case 5: arguments.push_back("/" + std::string(1000, 'o')); break;
    default: arguments.push_back("/" + ROOT + "a"); break;
    }
    if (arguments.size() > 1 && input.ConsumeBool())
        fake.files[arguments[1].substr(1)] = "old"; // the output from an earlier run

    auto pattern_count = input.ConsumeIntegralInRange<int>(0, 5);
    for (int index = 0; index < pattern_count; ++index) {
        std::string pattern = pick(input, DIRECTORIES);
        if (input.ConsumeBool())
            pattern += input.ConsumeBool() ? "*" : pick(input, NAMES);
        arguments.push_back(pattern);
        if (fake.searches.count(pattern) != 0 || input.ConsumeBool())
            continue;
        std::vector<fake_entry> &entries = fake.searches[pattern];
        auto entry_count = input.ConsumeIntegralInRange<int>(0, 6);
        for (int entry = 0; entry < entry_count; ++entry) {
            DWORD attributes =
                input.PickValueInArray<DWORD>({FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_DIRECTORY, 0x01u /* read-only */,
                                               0x02u | 0x04u /* hidden system */, 0x12u /* hidden directory */});
            std::string name = input.ConsumeBool() ? pick(input, NAMES) : input.PickValueInArray({".", ".."});
            entries.push_back({name, attributes});
        }
        if (input.ConsumeBool()) {
            std::string path = ROOT + pattern;
            switch (input.ConsumeIntegralInRange<int>(0, 2)) {
            case 0: fake.full_paths[pattern] = {path, -1, static_cast<DWORD>(path.size())}; break;
            case 1: fake.full_paths[pattern] = {path, 0, 0}; break;
            default: fake.full_paths[pattern] = {path, 0, PATH_BUFFER_SIZE}; break;
            }
        }
    }

    struct fault {
        std::string operation;
        int number;
        bool is_short;
    };
    std::vector<fault> faults;
    auto fault_count = input.ConsumeIntegralInRange<int>(0, 3);
    for (int index = 0; index < fault_count; ++index) {
        fault f{pick(input, OPERATIONS), input.ConsumeIntegralInRange<int>(1, 12), input.ConsumeBool()};
        if (f.is_short && f.operation == "WriteFile")
            fake.short_write[f.operation].insert(f.number);
        else
            fake.fail[f.operation].insert(f.number);
        faults.push_back(f);
    }
    fake.standard_output_closed = input.ConsumeProbability<float>() < 0.1f;
    fake.read_size_cap = input.ConsumeBool() ? input.ConsumeIntegralInRange<DWORD>(1, 5000) : 0;
    // The platform may move some of each source into an output file itself; the bytes stay the same.
    fake.kernel_copy_limit = input.ConsumeBool() ? input.ConsumeIntegralInRange<long>(0, 20000) : -1;

    expected_run wanted = expect(arguments);
    UINT status = run_append(arguments);

    check(status == 1);
    check(fake.open_handles == 0);
    check(fake.open_searches == 0);
    check(fake.storage_blocks == 0);
    check(!fake.calls.empty() && fake.calls.back() == "ExitProcess(1)");
    for (const std::string &call : calls_of("WriteFile"))
        check(written_size(call) <= (call.compare(0, 17, "WriteFile(stdout,") == 0 ? 257 : FILE_BUFFER_SIZE));
    std::size_t calls_at_end = fake.calls.size();
    flush_standard_output();
    check(fake.calls.size() == calls_at_end); // nothing was left pending on standard output

    bool fault_hit = false;
    for (const fault &f : faults)
        fault_hit = fault_hit || fake.counts[f.operation] >= f.number;
    if (!fault_hit) {
        check(fake.files == wanted.files);
        if (!fake.standard_output_closed)
            check(fake.standard_output == wanted.standard_output);
    }
    return 0;
}
