# The copyright line of the LICENSE, and the holder it names: the one
# reader of them. CMakeLists.txt includes it for the build (the exe's
# version resource and, through build-info, the MSI's publisher and the
# SBOM's supplier); run as a script, cmake -P cmake/copyright.cmake prints
# the holder, which the build state records for the release manifest.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../LICENSE" IDFIELD_COPYRIGHT
  REGEX "^Copyright \\(c\\) [0-9, -]+ [^ ]" LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright \\(c\\) [0-9, -]+ " "" IDFIELD_COPYRIGHT_HOLDER "${IDFIELD_COPYRIGHT}")
if(NOT IDFIELD_COPYRIGHT_HOLDER)
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) YEAR HOLDER\"")
endif()
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${IDFIELD_COPYRIGHT_HOLDER}")
endif()
