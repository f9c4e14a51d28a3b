# Read by cpack for the Debian package of a cross build: its Depends, from dpkg-shlibdeps over the
# program as for amd64, with the foreign libraries that Debian's cross packages keep under
# /usr/TRIPLET. Their records name the libraries' packages by architecture (libc6:armhf) or as the
# cross packages (libgcc-s1-armhf-cross); a package of that architecture depends on the plain names.
if(NOT CPACK_APPEND_CROSS_TRIPLET OR NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()
set(arch ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
set(work ${CPACK_PACKAGE_DIRECTORY}/cross-depends)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work}/debian)
file(WRITE ${work}/debian/control "")
execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${arch} dpkg-shlibdeps -O
                        -l/usr/${CPACK_APPEND_CROSS_TRIPLET}/lib ${CPACK_APPEND_CROSS_PROGRAM}
                WORKING_DIRECTORY ${work} OUTPUT_VARIABLE found ERROR_VARIABLE errors RESULT_VARIABLE failed
                OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE ${work})
if(failed OR NOT found MATCHES "^shlibs:Depends=")
    message(FATAL_ERROR "dpkg-shlibdeps found no Depends for the ${arch} program: ${errors}")
endif()
string(REGEX REPLACE "^shlibs:Depends=" "" depends "${found}")
string(REPLACE ":${arch}" "" depends "${depends}")
string(REPLACE "-${arch}-cross" "" depends "${depends}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
