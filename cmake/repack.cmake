# Run by cpack after it makes a package: what cpack leaves to the umask or to the order and time
# zone of the machine, made the same on every machine.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(package MATCHES "\\.deb$")
        # The members of the outer ar archive carry the modes that the umask gave cpack's temporary
        # files; dpkg-deb writes 100644 for each.
        file(READ ${package} magic LIMIT 8)
        if(NOT magic STREQUAL "!<arch>\n")
            message(FATAL_ERROR "${package} is not an ar archive")
        endif()
        file(SIZE ${package} end)
        set(header 8)
        while(header LESS end)
            file(READ ${package} fields OFFSET ${header} LIMIT 60)
            string(SUBSTRING "${fields}" 48 10 size)
            string(STRIP "${size}" size)
            math(EXPR mode "${header} + 40")
            execute_process(COMMAND sh -c "printf '100644  ' | dd of=\"$0\" bs=1 seek=$1 conv=notrunc status=none"
                                    ${package} ${mode} COMMAND_ERROR_IS_FATAL ANY)
            math(EXPR header "${header} + 60 + ${size} + ${size} % 2")
        endwhile()
        continue()
    elseif(package MATCHES "\\.zip$")
        set(format zip)
        set(flags cf)
    elseif(package MATCHES "\\.tar\\.gz$")
        set(format gnutar)
        set(flags cfz)
    else()
        continue()
    endif()
    # The zip and the tarball again from the staged files, in the order of their names and with
    # every time in UTC, which cpack's walk of the folder and its zip times are not.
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
