// The POSIX entry: the C library hands over the arguments already split.
#include "core/append.h"
#include "core/streams.h"

int main(int argument_count, char **arguments) {
    set_up_standard_output(GetStdHandle(STD_OUTPUT_HANDLE));
    append_main(argument_count, arguments);
}
