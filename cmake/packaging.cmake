# The packages: a Debian package of the Linux build and a zip of the Windows build.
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

if(WIN32)
    # A zip that unpacks to one folder holding append.exe, the README and the licence.
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME append-${PROJECT_VERSION}-win32)
    install(FILES README.md LICENSE DESTINATION .)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The append developers")
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # Depends: the libraries the program really links, as dpkg-shlibdeps finds them.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # Debian keeps manual pages compressed.
    set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/compress-manual.cmake)
endif()

include(CPack)
