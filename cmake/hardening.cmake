# The hardening of every program the build links: on Linux what Debian's hardening=+all sets, for
# append.exe the PE flags and a header without the time of the link.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

if(WIN32)
    # Address randomisation (which keeps the relocations) and no execution of data, said outright
    # though the linker sets both today; no link time, so that two builds give the same bytes.
    add_link_options(-Wl,--dynamicbase -Wl,--nxcompat -Wl,--no-insert-timestamp)
    return()
endif()

# PIE: -fPIE for every object and -pie for every program.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# The static program, for any x86-64 Linux whatever its C library: static-pie where the toolchain
# links one (rcrt1.o), so that it keeps its randomised addresses, else plain static.
option(APPEND_STATIC "Link the program statically, static-pie where the toolchain can" OFF)
if(APPEND_STATIC)
    # Archives, not shared objects, for every library found from here on.
    set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
    set(CMAKE_REQUIRED_FLAGS -fPIE)
    check_linker_flag(CXX -static-pie APPEND_HAS_STATIC_PIE)
    unset(CMAKE_REQUIRED_FLAGS)
    if(APPEND_HAS_STATIC_PIE)
        # In place of -pie, which would link the C library as a shared object again.
        set(CMAKE_CXX_LINK_OPTIONS_PIE -fPIE -static-pie)
    else()
        set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
        add_link_options(-static)
    endif()
endif()
check_pie_supported(LANGUAGES CXX)
add_compile_options(-fstack-protector-strong)
# Where the compiler has them (x86 for -fcf-protection). The linker marks a program for
# control-flow protection only when every object is marked, the C library's start files too,
# which Debian 12's are not: there the objects carry the mark and the program does not.
foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "APPEND_HAS${flag}" known)
    check_cxx_compiler_flag(${flag} ${known})
    if(${known})
        add_compile_options(${flag})
    endif()
endforeach()
add_link_options(-Wl,-z,relro -Wl,-z,now)

# Level 3 checks sizes known only at run time too, where the compiler can give them; the C library
# fortifies only optimised code. The sanitizers check the same calls themselves, and the checked
# variants would hide those calls from their interceptors.
check_cxx_source_compiles(
    "#if !defined(__has_builtin) || !__has_builtin(__builtin_dynamic_object_size)
     #error no dynamic object size
     #endif
     int main() { return 0; }"
    APPEND_HAS_DYNAMIC_OBJECT_SIZE)
if(APPEND_HAS_DYNAMIC_OBJECT_SIZE)
    set(APPEND_FORTIFY_LEVEL 3)
else()
    set(APPEND_FORTIFY_LEVEL 2)
endif()
if(NOT APPEND_SANITIZE AND NOT APPEND_FUZZ)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=${APPEND_FORTIFY_LEVEL}>)
endif()
