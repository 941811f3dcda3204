# Build against musl (Debian: musl-tools, musl-dev) for a static-pie that
# starts in a few thousand instructions. The program is C++ that includes
# only the C headers, so gcc with musl-gcc's driver rules compiles it;
# libstdc++'s headers are built for glibc and are not used.
#
# Set as a cross build: the test suite is built apart, with the host's own
# compiler and C++ library, and runs the musl executable directly.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(musl_lib_dir /usr/lib/x86_64-linux-musl)
# Debian's file of musl-gcc's driver rules, as the musl-gcc wrapper passes it.
set(musl_gcc_rules ${musl_lib_dir}/musl-gcc.specs)
if(NOT EXISTS ${musl_gcc_rules} OR NOT EXISTS ${musl_lib_dir}/rcrt1.o
    OR NOT EXISTS ${musl_lib_dir}/libc.a)
  message(FATAL_ERROR
    "musl is not installed: the release build is a static-pie against musl.\n"
    "On Debian: apt-get install musl-tools musl-dev (or run: bash tools/setup)")
endif()

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(driver_rules "-specs=${musl_gcc_rules} -specs=${CMAKE_CURRENT_LIST_DIR}/musl-static-pie.rules")
set(CMAKE_C_FLAGS_INIT "${driver_rules}")
set(CMAKE_CXX_FLAGS_INIT "${driver_rules} -fno-exceptions -fno-rtti")
# The compiler checks compile only: a test program linked with libstdc++
# would need glibc.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(IDFIELD_C_LIBRARY musl)
