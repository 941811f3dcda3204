# The musl static-pie for 64-bit ARM Linux, cross-built with Debian's
# aarch64 compiler and run under qemu-user for its tests.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(musl_triplet aarch64-linux-musl)
set(gnu_triplet aarch64-linux-gnu)
set(musl_packages "dpkg --add-architecture arm64 && apt-get update && apt-get install g++-aarch64-linux-gnu musl-dev:arm64 qemu-user (or run: bash tools/setup build arm)")
set(emulator qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
