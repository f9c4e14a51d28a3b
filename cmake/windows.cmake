# The end-to-end suites of the 32-bit Windows program (src/windows) under Wine.

# Starts append.exe with an exact command line, so that the end-to-end cases exercise its splitting.
add_executable(launcher tests/e2e/launcher.cpp)
target_link_options(launcher PRIVATE -mconsole -static-libgcc -static-libstdc++)
# The helpers of the rows whose output a parent holds with delete sharing (as `>>` does) or is a named pipe.
add_executable(hold_output tests/e2e/hold_output.cpp)
add_executable(pipe_server tests/e2e/pipe_server.cpp)
target_link_options(hold_output PRIVATE -mconsole -static-libgcc -static-libstdc++)
target_link_options(pipe_server PRIVATE -mconsole -static-libgcc -static-libstdc++)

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
    # Four runs at once into one output name, twenty times over, in a prefix of their own.
    add_test(NAME e2e_concurrent_windows
             COMMAND sh ${CMAKE_SOURCE_DIR}/tests/e2e/under-wine ${APPEND_WINE} ${APPEND_WINESERVER}
                     ${CMAKE_BINARY_DIR}/wine-prefix-concurrent $<TARGET_FILE:launcher> $<TARGET_FILE:append>
                     concurrent.py --runs 4)
elseif(APPEND_TESTS)
    message(WARNING "No wine or wineserver found: the Windows program is built but not tested")
endif()
