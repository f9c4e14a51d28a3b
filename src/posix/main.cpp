// The POSIX entry: the C library hands over the arguments already split; the layer is set up first.
#include "core/append.h"
#include "core/streams.h"
#include "posix/prefetch.h"
#include "posix/process.h"

int main(int argument_count, char **arguments) {
    set_up_process();
    prefetch_handles_held(2); // append_file holds its output and its source at once
    set_up_standard_output(GetStdHandle(STD_OUTPUT_HANDLE));
    append_main(argument_count, arguments);
}
