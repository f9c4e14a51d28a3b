# The packages: a Debian package of the Linux build, a zip of the Windows build and a tarball of the
# static Linux build, the same bytes from every build of one commit.
set(CPACK_PACKAGE_NAME append)
set(CPACK_PACKAGE_VENDOR "The append developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "join files into one, in order")
# Lines of at most 80 columns, as a Debian description wants them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "append copies every file that its patterns match, in order, byte for byte\n"
       "to the end of an output file that each run rebuilds, or to standard output\n"
       "as CR LF text. It takes everything from its command line, shows no message\n"
       "and always exits with status 1.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

# Whoever builds the packages for others names themselves here, once, in the release build
# (cmake --preset release -DAPPEND_MAINTAINER="Name <address>"): every other build of the tree
# that has none of its own takes the release build's, so that all eight Debian packages and their
# changelogs name one maintainer. The default is a placeholder in the form Debian requires
# (example.org is reserved for such names).
set(APPEND_MAINTAINER_DEFAULT "The append developers <append@example.org>")
set(APPEND_MAINTAINER "" CACHE STRING
    "Maintainer of the packages, as Name <address>; empty: the release build's (build/release), else a placeholder")
set(maintainer "${APPEND_MAINTAINER}")
set(release_cache ${CMAKE_CURRENT_SOURCE_DIR}/build/release/CMakeCache.txt)
if((maintainer STREQUAL "" OR maintainer STREQUAL APPEND_MAINTAINER_DEFAULT)
   AND NOT CMAKE_BINARY_DIR STREQUAL "${CMAKE_CURRENT_SOURCE_DIR}/build/release" AND EXISTS ${release_cache})
    file(STRINGS ${release_cache} release_maintainer REGEX "^APPEND_MAINTAINER:STRING=" LIMIT_COUNT 1)
    string(REGEX REPLACE "^APPEND_MAINTAINER:STRING=" "" release_maintainer "${release_maintainer}")
    if(NOT release_maintainer STREQUAL "")
        set(maintainer "${release_maintainer}")
        message(STATUS "The packages name the release build's maintainer: ${maintainer}")
    endif()
    # A maintainer set in the release build later reaches this one at its next build.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${release_cache})
endif()
if(maintainer STREQUAL "")
    set(CPACK_PACKAGE_CONTACT "${APPEND_MAINTAINER_DEFAULT}")
elseif(maintainer MATCHES "^[^<>]*[^<> ] <[^<>@ ]+@[^<>@ ]+>$")
    set(CPACK_PACKAGE_CONTACT "${maintainer}")
else()
    message(FATAL_ERROR "APPEND_MAINTAINER must read Name <address>, as in \"${APPEND_MAINTAINER_DEFAULT}\";"
                        " it reads \"${maintainer}\"")
endif()

# Times from SOURCE_DATE_EPOCH, or from the last commit; archives in the order of their names,
# owned by root, with modes that no umask changes.
set(CPACK_APPEND_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package-epoch.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/repack.cmake)

if(WIN32)
    # A zip that unpacks to one folder holding append.exe, the README and the licence.
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME append-${PROJECT_VERSION}-win32)
    install(FILES README.md LICENSE DESTINATION .)
else()
    # A stripped program, without the compilers' names in .comment either (Debian strips it).
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/append\"
                        COMMAND_ERROR_IS_FATAL ANY)
    endif()")
    if(APPEND_STATIC)
        # A tarball that unpacks to one folder, laid out as a prefix: bin/append, its manual page,
        # and the README, licence and changelog under share/doc/append.
        set(CPACK_GENERATOR TGZ)
        set(CPACK_PACKAGE_FILE_NAME append-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR}-linux)
        install(FILES README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
    else()
        set(CPACK_GENERATOR DEB)
        set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
        set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
        set(CPACK_DEBIAN_PACKAGE_SECTION utils)
        set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
        # Depends: the libraries the program really links, as dpkg-shlibdeps finds them; for a cross
        # build, in Debian's cross libraries (cross-depends.cmake), and named for its architecture.
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
        if(CMAKE_CROSSCOMPILING AND APPEND_DEBIAN_ARCH)
            set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${APPEND_DEBIAN_ARCH})
            set(CPACK_APPEND_CROSS_TRIPLET ${APPEND_TRIPLET})
            set(CPACK_APPEND_CROSS_PROGRAM ${CMAKE_BINARY_DIR}/append)
        endif()
        # Debian keeps manual pages compressed, and the changelog in its own format.
        set(CPACK_APPEND_CHANGELOG ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md)
        set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/compress-manual.cmake
                                    ${CMAKE_CURRENT_LIST_DIR}/debian-changelog.cmake
                                    ${CMAKE_CURRENT_LIST_DIR}/directory-modes.cmake)
    endif()
endif()

include(CPack)
