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

# tessaryn_fuzzer(<name> LIBRARY <lib> SOURCE <file> MAX_LEN <n> SEEDS <dir> DEPS ...
#                 [INCLUDES <dir> ...]):
# a libFuzzer target over one of our libraries, run for 20 s by CTest as
# <name without _fuzzer>_fuzz. Clang 14 cannot compile this C++23 code against
# libstdc++ 12 (no std::expected), so the library's sources are compiled again
# by the project's compiler with coverage tracing and linked with clang's
# libFuzzer runtime; nothing is built where that runtime is missing.
function(tessaryn_fuzzer name)
  cmake_parse_arguments(ARG "" "LIBRARY;SOURCE;MAX_LEN;SEEDS" "DEPS;INCLUDES" ${ARGN})
  find_program(TESSARYN_CLANG NAMES clang clang-14)
  if(NOT TESSARYN_CLANG OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  # The targets carry their own sanitizers: a sanitizer build of the whole
  # tree would only build and run them a second time.
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    return()
  endif()
  execute_process(COMMAND ${TESSARYN_CLANG} -print-file-name=libclang_rt.fuzzer-x86_64.a
                  OUTPUT_VARIABLE libfuzzer OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${libfuzzer}")
    return()
  endif()

  get_target_property(sources ${ARG_LIBRARY} SOURCES)
  get_target_property(source_dir ${ARG_LIBRARY} SOURCE_DIR)
  list(TRANSFORM sources PREPEND "${source_dir}/")

  add_executable(${name} ${ARG_SOURCE} ${sources}
                 ${PROJECT_SOURCE_DIR}/tests/support/fuzz_coverage.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${ARG_INCLUDES})
  target_compile_definitions(${name} PRIVATE TESSARYN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE
    -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
    -fsanitize-coverage=trace-pc,trace-cmp)
  # The target's own __sanitizer_cov_trace_pc comes first and wins over the
  # runtime's.
  target_link_options(${name} PRIVATE -fsanitize=address,undefined -Wl,--allow-multiple-definition)
  target_link_libraries(${name} PRIVATE ${libfuzzer} ${ARG_DEPS} Threads::Threads ${CMAKE_DL_LIBS})
  tessaryn_warnings(${name})
  target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized)

  # A bounded run in CI: fresh inputs go to a scratch folder; the seeds
  # folder starts the corpus.
  string(REGEX REPLACE "_fuzzer$" "_fuzz" test_name ${name})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus)
  add_test(NAME ${test_name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            $<TARGET_FILE:${name}> -max_total_time=20 -max_len=${ARG_MAX_LEN} -timeout=10
            -rss_limit_mb=2048 -print_final_stats=1 ${corpus} ${ARG_SEEDS})
  set_tests_properties(${test_name} PROPERTIES LABELS fuzz TIMEOUT 120
                       FIXTURES_REQUIRED ${name}_corpus)
  add_test(NAME ${test_name}_corpus COMMAND ${CMAKE_COMMAND} -E make_directory ${corpus})
  set_tests_properties(${test_name}_corpus PROPERTIES FIXTURES_SETUP ${name}_corpus)
endfunction()
