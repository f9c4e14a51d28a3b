# A cross build for one of Debian's other Linux architectures, with Debian's cross compiler
# (g++-TRIPLET) and its C library under /usr/TRIPLET; the programs and tests run under
# qemu-user (qemu-user-static), but for i386's, which an amd64 kernel runs itself, through the
# cross C library's loader. APPEND_TRIPLET names the compiler's triplet; the presets set it.
set(APPEND_TRIPLET "" CACHE STRING "The cross compiler's triplet, as in g++-TRIPLET")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES APPEND_TRIPLET)

# triplet, Debian architecture, qemu-user's name for it (- for none), CMAKE_SYSTEM_PROCESSOR
# i386 runs without qemu: qemu-i386 7.2 spins for ever in a child that the tests fork.
set(APPEND_CROSS_TARGETS
    "i686-linux-gnu i386 - i686"
    "arm-linux-gnueabihf armhf arm armv7l"
    "arm-linux-gnueabi armel arm armv5tel"
    "aarch64-linux-gnu arm64 aarch64 aarch64"
    "powerpc64le-linux-gnu ppc64el ppc64le ppc64le"
    "riscv64-linux-gnu riscv64 riscv64 riscv64"
    "s390x-linux-gnu s390x s390x s390x")
set(known "")
foreach(target IN LISTS APPEND_CROSS_TARGETS)
    string(REPLACE " " ";" fields "${target}")
    list(GET fields 0 triplet)
    list(APPEND known ${triplet})
    if(triplet STREQUAL APPEND_TRIPLET)
        list(GET fields 1 APPEND_DEBIAN_ARCH)
        list(GET fields 2 qemu)
        list(GET fields 3 CMAKE_SYSTEM_PROCESSOR)
    endif()
endforeach()
if(NOT APPEND_DEBIAN_ARCH)
    list(JOIN known ", " known)
    message(FATAL_ERROR "APPEND_TRIPLET is \"${APPEND_TRIPLET}\"; a cross build takes one of: ${known}")
endif()

set(CMAKE_SYSTEM_NAME Linux)
find_program(APPEND_CROSS_CXX ${APPEND_TRIPLET}-g++ NO_CACHE)
if(NOT APPEND_CROSS_CXX OR NOT IS_DIRECTORY /usr/${APPEND_TRIPLET}/lib)
    message(FATAL_ERROR "No cross compiler for ${APPEND_TRIPLET} (${APPEND_DEBIAN_ARCH}): "
                        "apt-get install g++-${APPEND_TRIPLET} (scripts/install-deps)")
endif()
set(CMAKE_CXX_COMPILER ${APPEND_CROSS_CXX})
# The foreign loader and libraries are under /usr/TRIPLET, where qemu-user looks for them with -L.
if(qemu STREQUAL "-")
    file(GLOB APPEND_CROSS_LOADER /usr/${APPEND_TRIPLET}/lib/ld-linux*.so.*)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${APPEND_CROSS_LOADER} --library-path /usr/${APPEND_TRIPLET}/lib)
    set(APPEND_UNDER_QEMU OFF)
else()
    find_program(APPEND_QEMU qemu-${qemu}-static NO_CACHE)
    if(NOT APPEND_QEMU)
        message(FATAL_ERROR "No qemu-${qemu}-static to run the ${APPEND_DEBIAN_ARCH} programs and tests: "
                            "apt-get install qemu-user-static (scripts/install-deps)")
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${APPEND_QEMU} -L /usr/${APPEND_TRIPLET})
    set(APPEND_UNDER_QEMU ON)
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${APPEND_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
