# The musl static-pie for 64-bit ARM Linux, cross-built with Debian's
# aarch64 compiler and run under qemu-user for its tests.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(musl_triplet aarch64-linux-musl)
set(gnu_triplet aarch64-linux-gnu)
set(musl_packages "dpkg --add-architecture arm64 && apt-get update && apt-get install g++-aarch64-linux-gnu musl-dev:arm64 qemu-user")
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QEMU_AARCH64 qemu-aarch64 REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64})
endif()
