# Read by cpack before each package: every time inside the packages is SOURCE_DATE_EPOCH, which
# defaults to the time of the last commit, so that two builds of one commit give the same bytes.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    execute_process(COMMAND git -C ${CPACK_APPEND_SOURCE_DIR} log -1 --format=%ct OUTPUT_VARIABLE epoch
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(failed OR NOT epoch MATCHES "^[0-9]+$")
        message(FATAL_ERROR "No SOURCE_DATE_EPOCH, and no commit in ${CPACK_APPEND_SOURCE_DIR} to take the time "
                            "from: set SOURCE_DATE_EPOCH to the seconds since 1970 that the packages should carry")
    endif()
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
elseif(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds since 1970, not \"$ENV{SOURCE_DATE_EPOCH}\"")
endif()
# A cross build's Debian package takes its Depends from the cross libraries.
include(${CMAKE_CURRENT_LIST_DIR}/cross-depends.cmake)
