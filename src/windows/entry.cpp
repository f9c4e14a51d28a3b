// The Windows entry: takes standard output, splits the command line by the tool's own rules, runs the driver.
#include "core/append.h"
#include "core/streams.h"
#include "windows/split.h"

// The loader enters here, in place of the C runtime's start-up: the runtime never splits the command line
// by its own rules (whose backslashes escape quotes), expands no wildcards and shows nothing of its own.
// It never returns, so the loader's calling convention for it does not matter; the loader keeps the
// stack only 4-byte aligned, so the frame is realigned for the code below it.
extern "C" [[noreturn]] __attribute__((force_align_arg_pointer)) void append_start() {
    set_up_standard_output(GetStdHandle(STD_OUTPUT_HANDLE));
    split_arguments arguments = split_command_line(GetCommandLineA());
    append_main(arguments.count, arguments.vector);
}
