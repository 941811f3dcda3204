# cmake -DSOURCE_DIR=tests -DBINARY_DIR=DIR -P build-harness.cmake
#
# Configures (once) and builds the black-box harness in DIR, with the build
# machine's own compiler. Builds of several presets share DIR, and may run at
# the same time: a lock beside DIR lets one build it at a time.
#
# Building idfield needs none of the test tools: when the harness cannot be
# configured (GoogleTest or Python missing), this says so and leaves DIR
# empty, and the build goes on; its tests then fail, naming the missing
# harness (blackbox-tests.cmake).
file(LOCK "${BINARY_DIR}.lock" GUARD PROCESS TIMEOUT 1800)
if(NOT EXISTS "${BINARY_DIR}/CMakeCache.txt")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${BINARY_DIR}" -DCMAKE_BUILD_TYPE=Release
    RESULT_VARIABLE configured OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(NOT configured EQUAL 0)
    file(REMOVE_RECURSE "${BINARY_DIR}")
    string(REGEX MATCHALL "Could NOT find [^\n]*" missing "${said}")
    if(NOT missing)
      set(missing "${said}")
    endif()
    message(WARNING "The black-box test harness is not built: ${missing}. idfield builds, and its "
      "tests fail until the harness can be built (bash tools/setup suite installs what it needs).")
    return()
  endif()
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY_DIR}" COMMAND_ERROR_IS_FATAL ANY)
