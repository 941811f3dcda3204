# The musl static-pie for 32-bit ARM Linux, hard-float: Debian's armhf
# baseline (ARMv7-A, VFPv3-D16, Thumb-2), cross-built with Debian's armhf
# compiler and run under qemu-user for its tests.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(target armv7-linux-musleabihf)
set(musl_triplet arm-linux-musleabihf)
set(gnu_triplet arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
