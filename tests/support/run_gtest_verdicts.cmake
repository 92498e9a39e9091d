# What CTest itself makes of the run-gtest fixture's tests registered one by
# one (run_gtest_one_by_one.*, each WILL_FAIL): run by CTest, GoogleTest
# asked for colours, each must end as WILL_FAIL expects and none as Skipped,
# which does not fail a run.
#   cmake -DCTEST=<ctest> -DTESTS=<their build folder> -DWORK=<a folder> -P run_gtest_verdicts.cmake
# The tests run from a test folder of WORK's own, which includes theirs: CTest
# keeps its log in the folder it runs, and the CTest that runs this script
# may be writing one in TESTS.
set(expected run_gtest_one_by_one.OneByOne.EndsInItsBody
             run_gtest_one_by_one.OneByOne.FailsWithTheSkipMarkInItsOutput
             run_gtest_one_by_one.OneByOne.SkipsThenTheProgramFails)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/CTestTestfile.cmake "subdirs(\"${TESTS}\")\n")
set(ENV{GTEST_COLOR} yes)
execute_process(COMMAND ${CTEST} --test-dir ${WORK} -R "^run_gtest_one_by_one\\."
                        --output-junit ${WORK}/verdicts.xml
                OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
if(NOT EXISTS ${WORK}/verdicts.xml)
  message(FATAL_ERROR "ctest (status ${status}) wrote no JUnit report:\n${output}")
endif()
file(READ ${WORK}/verdicts.xml report)
string(REGEX MATCHALL "<testcase name=\"[^\"]*\"[^>]*status=\"[a-z]*\"" cases "${report}")
set(verdicts)
foreach(case IN LISTS cases)
  string(REGEX REPLACE "^<testcase name=\"([^\"]*)\".*status=\"([a-z]*)\"$" "\\1 \\2" verdict "${case}")
  list(APPEND verdicts "${verdict}")
endforeach()
list(SORT verdicts)
set(wanted)
foreach(name IN LISTS expected)
  list(APPEND wanted "${name} run")
endforeach()
if(NOT verdicts STREQUAL wanted)
  list(JOIN verdicts "\n  " got)
  message(FATAL_ERROR "CTest's verdicts (name and JUnit status: run is as WILL_FAIL expects, "
                      "fail is not, notrun is Skipped):\n  ${got}\nCTest's output:\n${output}")
endif()
message(STATUS "CTest's verdicts as WILL_FAIL expects:\n  ${verdicts}")
