# Build against musl for a static-pie that starts in a few thousand
# instructions. Included by one small file per architecture
# (cmake/musl-ARCH.cmake), which sets CMAKE_SYSTEM_PROCESSOR, target (its
# row in config/targets), musl_triplet (the name of musl's directories under
# /usr/lib and /usr/include) and gnu_triplet (the prefix of the cross
# compiler, empty for the host's own). The row names the tools/setup group
# that installs them and the qemu-user program that runs the result.
#
# The program is C++ that includes only the C headers, so gcc with
# musl-gcc's driver rules compiles it; libstdc++'s headers are built for
# glibc and are not used. Every architecture takes the same rules: Debian's
# musl-gcc.specs of that architecture (musl-dev), then
# cmake/musl-static-pie.rules.
#
# Set as a cross build even for the host's own architecture: the test suite
# is built apart, with the host's compiler and C++ library, and runs the
# musl executable directly or through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)

# The row's setup group and emulator, as lib/target-table gives them
# (toolchain files run more than once: the table is read each time).
execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../lib/target-table target setup qemu
  OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "lib/target-table cannot read config/targets")
endif()
string(REGEX MATCH "(^|\n)${target} [^\n]*" target_row "${table}")
if(NOT target_row)
  message(FATAL_ERROR "config/targets has no row for ${target}")
endif()
string(STRIP "${target_row}" target_row)
string(REPLACE " " ";" target_row "${target_row}")
list(GET target_row 1 setup_group)
list(GET target_row 2 emulator)

set(musl_lib_dir /usr/lib/${musl_triplet})
# Debian's file of musl-gcc's driver rules, as the musl-gcc wrapper passes it.
set(musl_gcc_rules ${musl_lib_dir}/musl-gcc.specs)
if(gnu_triplet)
  set(compiler_prefix ${gnu_triplet}-)
endif()
find_program(musl_cxx_compiler ${compiler_prefix}g++)
if(NOT EXISTS ${musl_gcc_rules} OR NOT EXISTS ${musl_lib_dir}/rcrt1.o
    OR NOT EXISTS ${musl_lib_dir}/libc.a OR NOT musl_cxx_compiler)
  message(FATAL_ERROR
    "musl for ${CMAKE_SYSTEM_PROCESSOR} is not installed: this build is a static-pie against musl.\n"
    "On Debian, install it with: bash tools/setup ${setup_group}")
endif()

set(CMAKE_C_COMPILER ${compiler_prefix}gcc)
set(CMAKE_CXX_COMPILER ${compiler_prefix}g++)
# -B puts musl's directory first where the rules look for start-up files
# by name (rcrt1.o%s), ahead of the compiler's and glibc's own.
set(driver_rules
  "-B${musl_lib_dir}/ -specs=${musl_gcc_rules} -specs=${CMAKE_CURRENT_LIST_DIR}/musl-static-pie.rules")
set(CMAKE_C_FLAGS_INIT "${driver_rules}")
set(CMAKE_CXX_FLAGS_INIT "${driver_rules} -fno-exceptions -fno-rtti")
# The compiler checks compile only: a test program linked with libstdc++
# would need glibc.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

if(NOT emulator STREQUAL "-" AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(IDFIELD_EMULATOR ${emulator} REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${IDFIELD_EMULATOR})
endif()

set(IDFIELD_C_LIBRARY musl)
