# Wine and its server, which stand in for Windows here: on PATH, or where Debian's wine32 keeps them,
# out of PATH. Included by windows.cmake; scripts/test runs it as `cmake -P cmake/wine.cmake`, which
# prints where wine is when both are found, and nothing else.
set(APPEND_WINE_DIR /usr/lib/wine)
find_program(APPEND_WINE wine HINTS ${APPEND_WINE_DIR} NO_CMAKE_FIND_ROOT_PATH)
find_program(APPEND_WINESERVER NAMES wineserver wineserver32 HINTS ${APPEND_WINE_DIR} NO_CMAKE_FIND_ROOT_PATH)
if(CMAKE_SCRIPT_MODE_FILE AND APPEND_WINE AND APPEND_WINESERVER)
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${APPEND_WINE})
endif()
