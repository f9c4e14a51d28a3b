# Run by cpack after it makes a zip or a tarball: makes it again from the same staged files, in the
# order of their names and with every time in UTC, which cpack's own walk and zip times are not.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(package MATCHES "\\.zip$")
        set(format zip)
        set(flags cf)
    elseif(package MATCHES "\\.tar\\.gz$")
        set(format gnutar)
        set(flags cfz)
    else()
        continue()
    endif()
    # The staged files lie under the folder that the archive unpacks to.
    cmake_path(GET CPACK_TEMPORARY_DIRECTORY PARENT_PATH staging)
    file(GLOB_RECURSE files RELATIVE ${staging} ${staging}/${CPACK_PACKAGE_FILE_NAME}/*)
    list(SORT files)
    if(NOT files)
        message(FATAL_ERROR "Nothing staged under ${staging}/${CPACK_PACKAGE_FILE_NAME} for ${package}")
    endif()
    file(REMOVE ${package})
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${CMAKE_COMMAND} -E tar ${flags} ${package} --format=${format}
                            -- ${files}
                    WORKING_DIRECTORY ${staging} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
