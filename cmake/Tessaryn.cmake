# Helpers shared by every folder of the tree.

# Warnings apply to our own code only; outside headers are included as SYSTEM.
function(tessaryn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()

# tessaryn_library(<folder> SOURCES ... DEPS ...): the static library of one
# folder of src/, named tessaryn_<folder>, with src/ as its include root.
function(tessaryn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tessaryn_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tessaryn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tessaryn_${name} PUBLIC ${ARG_DEPS})
  tessaryn_warnings(tessaryn_${name})
endfunction()

# tessaryn_test(<name> SOURCES ... DEPS ...): one GoogleTest program, its cases
# discovered by CTest. Tests find the shared test data through TESSARYN_TESTDATA
# and their own fixtures through TESSARYN_SOURCE_DIR.
function(tessaryn_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TESSARYN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TESSARYN_BINARY_DIR="${PROJECT_BINARY_DIR}"
    TESSARYN_TESTDATA="${TESSARYN_TESTDATA_DIR}")
  tessaryn_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
  # Programs labelled "concurrency" also build as one target, which the
  # ThreadSanitizer variant builds and runs alone.
  if("concurrency" IN_LIST ARG_LABELS)
    if(NOT TARGET concurrency_tests)
      add_custom_target(concurrency_tests)
    endif()
    add_dependencies(concurrency_tests ${name})
  endif()
endfunction()

# The outside test suites live beside the project, in ../shared/testdata.
set(TESSARYN_TESTDATA_DIR "${PROJECT_SOURCE_DIR}/../shared/testdata" CACHE PATH
    "Folder of the outside test suites")
