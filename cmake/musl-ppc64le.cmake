# The musl static-pie for 64-bit little-endian POWER Linux (POWER8 and
# later, Debian's ppc64el baseline), cross-built with Debian's ppc64el
# compiler and run under qemu-user for its tests.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(target powerpc64le-linux-musl)
set(musl_triplet powerpc64le-linux-musl)
set(gnu_triplet powerpc64le-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
