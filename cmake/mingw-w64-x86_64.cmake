# Cross-build for 64-bit Windows with mingw-w64 (Debian: g++-mingw-w64-x86-64-win32).
# The result runs here under Wine, which is also the emulator for its tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(toolchain_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${toolchain_prefix}-gcc)
set(CMAKE_CXX_COMPILER ${toolchain_prefix}-g++)
set(CMAKE_RC_COMPILER ${toolchain_prefix}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${toolchain_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine's own errors go to stderr (WINEDEBUG=err+all), where the suite, which
# requires an empty stderr, shows them: a failure of Wine's start-up then
# names itself instead of passing for an exit status of idfield's. A
# passing run prints none.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  find_program(WINE64 NAMES wine64 wine)
  find_program(ENV_PROGRAM env)
  if(WINE64 AND ENV_PROGRAM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ENV_PROGRAM} WINEDEBUG=err+all ${WINE64})
  endif()
endif()
