# What the tests keep per build folder and when it is forgotten.
#
# The protected-state tests start from copies of one device walked to each of
# its stages (DeviceJournal::copy_at, tests/support/device_journal.cpp), kept
# in <build>/tests/walked-devices. Devices the old code walked would hide a
# fault in the new, so the folder is removed whenever a library or program of
# the walk is rebuilt, and every program that walks them waits for that step:
# building one test program alone after a change walks again too. The walk's
# libraries and programs are read from the link graph, not listed by hand.

# Our own targets whose code `target` runs: its link libraries and the
# programs it starts (tessaryn_built_programs makes those dependencies),
# followed to the end. Outside (imported) libraries are not rebuilt here.
function(tessaryn_code_closure target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    if(NOT TARGET ${current})
      continue()
    endif()
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      set(current ${aliased})
    endif()
    get_target_property(imported ${current} IMPORTED)
    if(imported OR current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    set(next "")
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES MANUALLY_ADDED_DEPENDENCIES)
      get_target_property(values ${current} ${property})
      if(values)
        list(APPEND next ${values})
      endif()
    endforeach()
    # A static library's private libraries reach its users as $<LINK_ONLY:...>.
    list(TRANSFORM next REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1")
    list(APPEND queue ${next})
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Every target defined in `directory` and below it.
function(_tessaryn_targets_below directory out)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(folders DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(folder IN LISTS folders)
    _tessaryn_targets_below(${folder} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once every folder has added its targets (the end of the top CMakeLists).
function(tessaryn_test_caches)
  if(NOT TARGET tessaryn_device_journal)
    return()
  endif()
  tessaryn_code_closure(tessaryn_device_journal walk)
  # A rebuilt library or program file runs the step again; custom targets
  # carry no file of their own.
  set(walk_files "")
  foreach(target IN LISTS walk)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      list(APPEND walk_files ${target})
    endif()
  endforeach()
  set(walked ${PROJECT_BINARY_DIR}/tests/walked-devices)
  set(stamp ${PROJECT_BINARY_DIR}/tests/walked-devices.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${walked}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${walk_files}
    COMMENT "Forgetting the walked test devices")
  add_custom_target(walked_devices_reset ALL DEPENDS ${stamp})
  set_property(GLOBAL PROPERTY TESSARYN_WALKED_BY ${walk_files})

  _tessaryn_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    tessaryn_code_closure(${target} code)
    if("tessaryn_device_journal" IN_LIST code)
      add_dependencies(${target} walked_devices_reset)
    endif()
  endforeach()
endfunction()
