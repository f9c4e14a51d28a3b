// The layer tests' entry: the layer's start-up first, as the program's entry makes it.
#include "posix/process.h"

#include <gtest/gtest.h>

int main(int argument_count, char **arguments) {
    set_up_process();
    testing::InitGoogleTest(&argument_count, arguments);
    return RUN_ALL_TESTS();
}
