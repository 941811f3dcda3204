# cmake -DSOURCE_DIR=tests -DBINARY_DIR=DIR -P build-harness.cmake
#
# Configures (once) and builds the black-box harness in DIR, with the build
# machine's own compiler. Builds of several presets share DIR, and may run at
# the same time: a lock beside DIR lets one build it at a time.
file(LOCK "${BINARY_DIR}.lock" GUARD PROCESS TIMEOUT 1800)
if(NOT EXISTS "${BINARY_DIR}/CMakeCache.txt")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${BINARY_DIR}" -DCMAKE_BUILD_TYPE=Release
    COMMAND_ERROR_IS_FATAL ANY)
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY_DIR}" COMMAND_ERROR_IS_FATAL ANY)
