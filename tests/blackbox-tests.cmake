# Read by CTest in a build of idfield: adds one test for each case of the
# black-box harness, as the harness lists them, each running the harness on
# that case alone with this build's command for idfield. The build's
# generated blackbox-tests-config.cmake sets:
#   harness   the harness executable
#   command   its arguments after the case: [--windows] -- [LAUNCHER...] EXE
#   fixtures  the CTest fixtures every case needs (Wine's session)
if(NOT EXISTS "${harness}")
  add_test(blackbox_harness_NOT_BUILT "${harness}")
  return()
endif()
execute_process(COMMAND "${harness}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  add_test(blackbox_harness_CANNOT_LIST "${harness}" --gtest_list_tests)
  return()
endif()
# The listing names a suite on a line of its own, ending in a dot, then its
# cases indented by two blanks; a parameter's value may follow after "  #".
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "  #.*" "" line "${line}")
  if(line MATCHES "^  (.+)$")
    set(name "${suite}${CMAKE_MATCH_1}")
    add_test("${name}" "${harness}" "--gtest_filter=${name}" ${command})
    set_tests_properties("${name}" PROPERTIES
      TIMEOUT 900
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
      ${fixtures})
  elseif(line MATCHES "^[^ ].*\\.$")
    set(suite "${line}")
  endif()
endforeach()
