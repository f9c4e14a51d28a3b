// The POSIX entry: the C library hands over the arguments already split; the layer is set up first.
#include "core/append.h"
#include "core/streams.h"
#include "posix/process.h"

int main(int argument_count, char **arguments) {
    set_up_process();
    set_up_standard_output(GetStdHandle(STD_OUTPUT_HANDLE));
    append_main(argument_count, arguments);
}
