# Installation layout and the man pages; scripts/package.sh makes the packages.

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
