# Unity builds: with TESSARYN_UNITY_BUILD (scripts/test sets it for the
# sanitizer variants) each library, test program and fuzz object set compiles
# its files in batches, one translation unit per batch; with
# TESSARYN_UNITY_FUZZ_OBJECTS (the Release variant) only the fuzz targets'
# traced copies of the libraries do, whose files the libraries themselves
# compile alone. A test file spends about two thirds of its
# compile time in the headers it includes (GoogleTest, Asio, the record
# engine), so a batch pays for them once instead of once per file; under the
# sanitizers the inline code those headers bring is dear to compile too, and
# a batch of 16 took about a fifth less than two of 8.
#
# CMake's own unity files include the sources by absolute path, which a clone
# in another folder cannot find in the compiler cache; these include them
# relative to the project root (an include folder, which ccache's base folder
# makes relative), so every clone writes the same batches.
#
# Files that define a name another file of the same target defines at file
# scope compile alone or apart from the others (TESSARYN_UNITY_ALONE and
# TESSARYN_UNITY_APART below, relative to the project root). A developer's
# build leaves batches off: one edited file then recompiles alone.

option(TESSARYN_UNITY_BUILD "Compile each target's files in batches (CI builds)" OFF)
option(TESSARYN_UNITY_FUZZ_OBJECTS "Compile the fuzz targets' traced library copies in batches" OFF)
set(TESSARYN_UNITY_BATCH 16 CACHE STRING "Files per unity batch")

# Mostly file-scope helpers and constants of the same name (kNow, invalid(),
# parse()) in several files of one target. TESSARYN_UNITY_APART holds those
# that define none of those names among themselves: they compile apart from
# the rest of their target, in batches of their own; the others alone.
set(TESSARYN_UNITY_ALONE
  src/delivery/catalog/delivery_rollback.cpp
  src/delivery/target_authority.cpp
  src/delivery/target_bundle_ingest.cpp
  src/delivery/target_envelope_checks.cpp
  src/delivery/target_material_container.cpp
  src/delivery/target_secret_payload.cpp
  src/credentials/managed_target/authority_status.cpp
  src/runtime/engine_runs.cpp
  src/runtime/target_only_plugins/caskline_plugin.cpp
  src/schema/pattern_syntax.cpp
  tests/delivery/catalog/member_opening_test.cpp
  tests/delivery/scope_keys_test.cpp
  tests/delivery/target_envelope_test.cpp
  tests/journal/journal_selections_test.cpp
  tests/platform/file_security_test.cpp
  tests/platform/process_test.cpp
  tests/runtime/network_context_test.cpp
  tests/service/dispatcher_test.cpp
  tests/service/payload_parsing_test.cpp
  tests/service/program_entry_test.cpp
  tests/service/protected_state_handlers_test.cpp
  tests/service/request_parsing_test.cpp
  tests/system/journal_semantics_probe_test.cpp
  tests/system/journal_store_test.cpp
)
set(TESSARYN_UNITY_APART
  src/delivery/envelope_opening.cpp
  src/delivery/online_response.cpp
  src/delivery/scope_keys.cpp
  # What the sanitized icacls.exe of the tool's own tests links: in a batch,
  # the tool pulls the batch's other files and their libraries (libcurl,
  # libsystemd and theirs), and loading them took most of its 21 ms.
  src/platform/file_security.cpp
  src/platform/security_descriptor.cpp
  tests/crypto/ed25519_test.cpp
  tests/crypto/hmac_test.cpp
  tests/journal/journal_commits_test.cpp
  tests/journal/protected_journal_test.cpp
  tests/journal/slot_files_test.cpp
  tests/runtime/render_test.cpp
  tests/runtime/renderer_artifacts_test.cpp
  tests/runtime/trusted_renderer_test.cpp
)

# Marks a target for batching; the batches are written once every folder has
# added its files (tessaryn_unity_batches, at the end of the top CMakeLists).
# tessaryn_unity(<target> [FUZZ_OBJECTS]): FUZZ_OBJECTS for a fuzz target's
# traced copy of a library.
function(tessaryn_unity target)
  if(TESSARYN_UNITY_BUILD OR (ARGV1 STREQUAL "FUZZ_OBJECTS" AND TESSARYN_UNITY_FUZZ_OBJECTS))
    set_property(GLOBAL APPEND PROPERTY TESSARYN_UNITY_TARGETS ${target})
  endif()
endfunction()

function(_tessaryn_unity_write target index content out)
  set(file ${PROJECT_BINARY_DIR}/unity/${target}_${index}.cpp)
  # Written only when it changes, so a reconfigure rebuilds nothing.
  file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
  set(${out} ${file} PARENT_SCOPE)
endfunction()

function(tessaryn_unity_batches)
  get_property(targets GLOBAL PROPERTY TESSARYN_UNITY_TARGETS)
  set(written "")
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(kept "")
    set(lanes main apart)
    set(main "")
    set(apart "")
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE inside)
      if(NOT source MATCHES "\\.cpp$" OR NOT inside OR relative IN_LIST TESSARYN_UNITY_ALONE)
        list(APPEND kept ${source})
        continue()
      endif()
      # A file that reads the clone's own paths differs between two clones;
      # alone, it keeps the rest of its batch in the other clone's cache.
      file(STRINGS ${path} paths_include REGEX "#include \"tessaryn_paths.h\"")
      if(paths_include)
        list(APPEND kept ${source})
        continue()
      endif()
      # A file given options of its own would lose them in a batch.
      get_source_file_property(own_options ${source} TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
      if(own_options)
        list(APPEND kept ${source})
        continue()
      endif()
      if(relative IN_LIST TESSARYN_UNITY_APART)
        list(APPEND apart ${relative})
      else()
        list(APPEND main ${relative})
      endif()
    endforeach()
    set(batches "")
    set(index 0)
    foreach(lane IN LISTS lanes)
      set(content "")
      set(count 0)
      foreach(relative IN LISTS ${lane})
        string(APPEND content "#include \"${relative}\"\n")
        math(EXPR count "${count} + 1")
        if(count EQUAL TESSARYN_UNITY_BATCH)
          _tessaryn_unity_write(${target} ${index} "${content}" file)
          list(APPEND batches ${file})
          math(EXPR index "${index} + 1")
          set(content "")
          set(count 0)
        endif()
      endforeach()
      if(count GREATER 0)
        _tessaryn_unity_write(${target} ${index} "${content}" file)
        list(APPEND batches ${file})
        math(EXPR index "${index} + 1")
      endif()
    endforeach()
    list(TRANSFORM kept PREPEND "${source_dir}/" REGEX "^[^/]")
    set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    # Types of one file's anonymous namespace used inside another's templates
    # draw this warning once the file is no longer the main file.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    list(APPEND written ${batches})
  endforeach()
  # Batches of an earlier configure that this one no longer writes (another
  # batch size, a file moved out) would still be read by scripts/check-alone.
  file(GLOB present ${PROJECT_BINARY_DIR}/unity/*.cpp)
  foreach(file IN LISTS present)
    if(NOT file IN_LIST written)
      file(REMOVE ${file})
    endif()
  endforeach()
endfunction()
