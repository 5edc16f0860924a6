# Shared part of the cross toolchains. VORN_CROSS_TRIPLE names the GNU
# triple; VORN_SYSROOT is a folder into which scripts/cross-test unpacked the
# target's -dev packages. Programs link statically so that they run under
# qemu-user without a target root file system.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VORN_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VORN_CROSS_TRIPLE}-g++)
if(NOT VORN_SYSROOT)
  set(VORN_SYSROOT $ENV{VORN_SYSROOT})
endif()
set(CMAKE_FIND_ROOT_PATH ${VORN_SYSROOT} /usr/${VORN_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${VORN_CROSS_LIBARCH})
# Static archives only: the sysroot's shared objects would need a loader.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_C_FLAGS_INIT "-isystem ${VORN_SYSROOT}/usr/include/${VORN_CROSS_LIBARCH}")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${VORN_SYSROOT}/usr/include/${VORN_CROSS_LIBARCH}")
set(VORN_STATIC ON CACHE BOOL "" FORCE)
