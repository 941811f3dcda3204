# The musl static-pie for 64-bit ARM Linux, cross-built with Debian's
# aarch64 compiler and run under qemu-user for its tests.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(target aarch64-linux-musl)
set(musl_triplet aarch64-linux-musl)
set(gnu_triplet aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
