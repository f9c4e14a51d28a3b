# The 32-bit Windows console program over the real KERNEL32, and its end-to-end suite under Wine.

# The version resource and the manifest, compiled by the toolchain's windres.
enable_language(RC)
# The copyright as the licence states it, so that it is written only there.
file(STRINGS ${CMAKE_SOURCE_DIR}/LICENSE APPEND_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT APPEND_COPYRIGHT)
    message(FATAL_ERROR "LICENSE has no copyright line for the version resource")
endif()
string(REPLACE "\"" "\"\"" APPEND_COPYRIGHT "${APPEND_COPYRIGHT}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE)
set(APPEND_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/append.manifest)
configure_file(src/startup/append.manifest.in ${APPEND_MANIFEST} @ONLY)
configure_file(src/startup/append.rc.in ${CMAKE_CURRENT_BINARY_DIR}/append.rc @ONLY)
# windres reads the manifest itself; CMake sees only the .rc.
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/append.rc PROPERTIES OBJECT_DEPENDS ${APPEND_MANIFEST})

add_executable(append src/startup/windows.cpp ${CMAKE_CURRENT_BINARY_DIR}/append.rc)
target_link_libraries(append PRIVATE append_split append_core)
# No C runtime start-up: the process begins in append_start. Nothing of libgcc or libstdc++ may
# come as a DLL of its own, so the program runs wherever KERNEL32 and MSVCRT are.
target_link_options(append PRIVATE -mconsole -nostartfiles -Wl,--entry=_append_start -static-libgcc -static-libstdc++)
# The zip holds append.exe at its top, beside the README and the licence.
install(TARGETS append RUNTIME DESTINATION .)

# Starts append.exe with an exact command line, so that the end-to-end cases exercise its splitting.
add_executable(launcher tests/e2e/launcher.cpp)
target_link_options(launcher PRIVATE -mconsole -static-libgcc -static-libstdc++)

# The tests of the Windows program: of its package (tests/package), and the end-to-end table under
# Wine, which stands in for Windows here.
include(${CMAKE_CURRENT_LIST_DIR}/wine.cmake)
if(APPEND_TESTS)
    enable_testing()
endif()
if(APPEND_TESTS AND APPEND_WINE AND APPEND_WINESERVER)
    add_test(NAME e2e_windows
             COMMAND sh ${CMAKE_SOURCE_DIR}/tests/e2e/under-wine ${APPEND_WINE} ${APPEND_WINESERVER}
                     ${CMAKE_BINARY_DIR}/wine-prefix $<TARGET_FILE:launcher> $<TARGET_FILE:append>)
    # Four runs at once into one output name, twenty times over, in a prefix of their own.
    add_test(NAME e2e_concurrent_windows
             COMMAND sh ${CMAKE_SOURCE_DIR}/tests/e2e/under-wine ${APPEND_WINE} ${APPEND_WINESERVER}
                     ${CMAKE_BINARY_DIR}/wine-prefix-concurrent $<TARGET_FILE:launcher> $<TARGET_FILE:append>
                     concurrent.py --runs 4)
elseif(APPEND_TESTS)
    message(WARNING "No wine or wineserver found: the Windows program is built but not tested")
endif()
