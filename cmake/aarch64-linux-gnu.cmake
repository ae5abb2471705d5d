# Cross-building for arm64 (aarch64) on an x86-64 Debian machine: Debian's cross compilers
# (crossbuild-essential-arm64) with the libraries of an arm64 Debian root unpacked in
# VX_ARM64_SYSROOT (scripts/debian_root.sh --arm64-sysroot). The compiler keeps its own C and C++
# runtime headers; only the libraries the installer links against come from the root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT VX_ARM64_SYSROOT)
  set(VX_ARM64_SYSROOT "$ENV{VX_ARM64_SYSROOT}")
endif()
if(NOT IS_DIRECTORY "${VX_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu")
  message(FATAL_ERROR "VX_ARM64_SYSROOT must name an unpacked arm64 Debian root")
endif()
set(VX_ARM64_SYSROOT "${VX_ARM64_SYSROOT}" CACHE PATH "unpacked arm64 Debian root")

set(CMAKE_FIND_ROOT_PATH "${VX_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# pkg-config must read the root's .pc files: the caller sets PKG_CONFIG_SYSROOT_DIR and
# PKG_CONFIG_LIBDIR (scripts/package.sh), since settings made here do not reach every step.

set(_vx_arm64_libs
    "${VX_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu:${VX_ARM64_SYSROOT}/lib/aarch64-linux-gnu")
# Libraries are linked by their full paths in the root; their own dependencies are found there.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_vx_arm64_libs}")

# Build-time generators run under user-mode emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L "${VX_ARM64_SYSROOT}")
