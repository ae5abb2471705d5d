# Installation layout and the Debian package (cpack -G DEB; scripts/package.sh drives it).

# The version lives in one place, the source the installer prints and sends: "v1.2.3" there.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/version.hpp VERSION_LINE REGEX "kVersion = \"v[0-9.]+\"")
string(REGEX REPLACE ".*\"v([0-9.]+)\".*" "\\1" VX_VERSION "${VERSION_LINE}")
if(NOT VX_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "no version found in src/version.hpp")
endif()

# Installing builds only what it installs, not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS installer vx-handoff RUNTIME DESTINATION bin)

# Man pages, compressed as Debian ships them (no time stamp, so the bytes are reproducible).
set(MAN_PAGES)
foreach(page installer.1 vx-handoff.1)
  set(compressed ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(
    OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/${page} > ${compressed}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${page}
    COMMENT "Compressing the man page ${page}")
  list(APPEND MAN_PAGES ${compressed})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${MAN_PAGES})
install(FILES ${MAN_PAGES} DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION share/doc/vx-installer)

set(CPACK_PACKAGE_NAME vx-installer)
set(CPACK_PACKAGE_VERSION ${VX_VERSION})
set(CPACK_PACKAGE_CONTACT "vx-installer maintainers <installer@velmora.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web-based installer for the vx IoT server platform")
set(CPACK_PACKAGE_DESCRIPTION
    "A setup wizard in the browser that installs the vx IoT server platform into a directory: \
it fetches a signed install manifest, downloads and verifies every file, unpacks the front \
ends, migrates the PostgreSQL database, creates the first administrator and starts the \
installed system. vx-handoff prepares and inspects its handoff files.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime dependencies are read off the binaries by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The release service is reached over HTTPS.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
# Stripped binaries in the package; their debug information in vx-installer-dbgsym (CPack
# splits it off itself, so the files must reach it unstripped).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
include(CPack)
