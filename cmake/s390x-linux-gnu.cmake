# 64-bit big-endian, run under qemu-s390x: catches byte-order faults.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(VORN_CROSS_TRIPLE s390x-linux-gnu)
set(VORN_CROSS_LIBARCH s390x-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
