# 32-bit little-endian: catches word-size faults (long and pointers of 4 bytes).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VORN_CROSS_TRIPLE i686-linux-gnu)
set(VORN_CROSS_LIBARCH i386-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
