# The musl static-pie for x86-64 Linux, built by the host's own gcc.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(target x86_64-linux-musl)
set(musl_triplet x86_64-linux-musl)
set(gnu_triplet "")
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
