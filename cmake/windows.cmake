# The end-to-end suites of the 32-bit Windows program (src/windows) under Wine.

# Starts append.exe with an exact command line, so that the end-to-end cases exercise its splitting.
add_executable(launcher tests/e2e/launcher.cpp)
target_link_options(launcher PRIVATE -mconsole -static-libgcc -static-libstdc++)
# The helpers of the rows whose output a parent holds with delete sharing (as `>>` does) or is a named pipe.
add_executable(hold_output tests/e2e/hold_output.cpp)
add_executable(pipe_server tests/e2e/pipe_server.cpp)
target_link_options(hold_output PRIVATE -mconsole -static-libgcc -static-libstdc++)
target_link_options(pipe_server PRIVATE -mconsole -static-libgcc -static-libstdc++)

# The Windows side's own forms of KERNEL32's operations, tested under Wine: once in the code page that
# append.exe's manifest asks for (UTF-8), once in the system's.
set(APPEND_UTF8_MANIFEST_RC ${CMAKE_BINARY_DIR}/tests/windows/utf8.rc)
file(CONFIGURE OUTPUT ${APPEND_UTF8_MANIFEST_RC} CONTENT "1 24 \"${CMAKE_BINARY_DIR}/src/windows/append.manifest\"\n")
add_executable(side_test tests/windows/side_test.cpp)
add_executable(side_test_utf8 tests/windows/side_test.cpp ${APPEND_UTF8_MANIFEST_RC})
foreach(test side_test side_test_utf8)
    # The forms and KERNEL32's own side by side, as the rooms that give the forms see them.
    target_compile_definitions(${test} PRIVATE APPEND_WINDOWS_SIDE)
    target_link_libraries(${test} PRIVATE append_windows)
    target_link_options(${test} PRIVATE -mconsole -static-libgcc -static-libstdc++)
endforeach()

# The tests of the Windows program: of its package (tests/package), and the end-to-end table under
# Wine, which stands in for Windows here.
include(${CMAKE_CURRENT_LIST_DIR}/wine.cmake)
if(APPEND_TESTS)
    enable_testing()
endif()
if(APPEND_TESTS AND APPEND_WINE AND APPEND_WINESERVER)
    add_test(NAME e2e_windows
             COMMAND sh ${CMAKE_SOURCE_DIR}/tests/e2e/under-wine ${APPEND_WINE} ${APPEND_WINESERVER}
                     ${CMAKE_BINARY_DIR}/wine-prefix $<TARGET_FILE:launcher> $<TARGET_FILE:append>
                     --hold-output $<TARGET_FILE:hold_output> --pipe-server $<TARGET_FILE:pipe_server>)
    add_test(NAME windows_side
             COMMAND sh ${CMAKE_SOURCE_DIR}/tests/e2e/under-wine ${APPEND_WINE} ${APPEND_WINESERVER}
                     ${CMAKE_BINARY_DIR}/wine-prefix-side $<TARGET_FILE:launcher> $<TARGET_FILE:append>
                     ../windows/side_tests.py --program $<TARGET_FILE:side_test> --program $<TARGET_FILE:side_test_utf8>)
    # Four runs at once into one output name, twenty times over, in a prefix of their own.
    add_test(NAME e2e_concurrent_windows
             COMMAND sh ${CMAKE_SOURCE_DIR}/tests/e2e/under-wine ${APPEND_WINE} ${APPEND_WINESERVER}
                     ${CMAKE_BINARY_DIR}/wine-prefix-concurrent $<TARGET_FILE:launcher> $<TARGET_FILE:append>
                     concurrent.py --runs 4)
elseif(APPEND_TESTS)
    message(WARNING "No wine or wineserver found: the Windows program is built but not tested")
endif()
