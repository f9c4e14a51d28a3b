// The entry where the platform hands over the arguments already split.
#include "append.h"
#include "streams.h"

int main(int argument_count, char **arguments) {
    set_up_standard_output(GetStdHandle(STD_OUTPUT_HANDLE));
    append_main(argument_count, arguments);
}
