# The 32-bit Windows console program over the real KERNEL32, and its end-to-end suite under Wine.

add_executable(append src/startup/windows.cpp)
target_link_libraries(append PRIVATE append_split append_core)
# No C runtime start-up: the process begins in append_start. Nothing of libgcc or libstdc++ may
# come as a DLL of its own, so the program runs wherever KERNEL32 and MSVCRT are.
target_link_options(append PRIVATE -mconsole -nostartfiles -Wl,--entry=_append_start -static-libgcc -static-libstdc++)
install(TARGETS append RUNTIME DESTINATION bin)

# Starts append.exe with an exact command line, so that the end-to-end cases exercise its splitting.
add_executable(launcher tests/e2e/launcher.cpp)
target_link_options(launcher PRIVATE -mconsole -static-libgcc -static-libstdc++)
