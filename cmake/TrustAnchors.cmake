# Public trust anchors the programs take from the build. Each is a cache
# variable whose default is the production value, checked here (a bad value
# stops configure, naming the variable) and written into a generated header by
# the folder that uses it. Nothing at run time replaces them.
#
# Tests configure with -C cmake/test-trust-anchors.cmake, which sets
# TESSARYN_TEST_ANCHORS and the test values; tests that need the test anchors
# skip on other builds.

option(TESSARYN_TEST_ANCHORS "The build carries the test trust anchors" OFF)

# tessaryn_trust_anchor(<name> <default> <regex> <what a valid value is>)
function(tessaryn_trust_anchor name default pattern description)
  set(${name} "${default}" CACHE STRING "${description}")
  if(NOT "${${name}}" MATCHES "${pattern}")
    message(FATAL_ERROR "${name} is invalid (\"${${name}}\"): expected ${description}")
  endif()
endfunction()

# The release channel and the key its manifests are signed with. The default
# key's private half is kept outside the repository.
tessaryn_trust_anchor(TESSARYN_RELEASE_PUBLIC_KEY
  "baceafbcf72548147b6e546ac825c4d6fa123039fb0882761eb3defcd779fa55"
  "^[0-9a-f]+$" "an Ed25519 public key as 64 lower-case hex digits")
string(LENGTH "${TESSARYN_RELEASE_PUBLIC_KEY}" tessaryn_release_key_length)
if(NOT tessaryn_release_key_length EQUAL 64)
  message(FATAL_ERROR "TESSARYN_RELEASE_PUBLIC_KEY is invalid: expected an Ed25519 public key as 64 lower-case hex digits")
endif()
tessaryn_trust_anchor(TESSARYN_RELEASE_BASE_URL "https://releases.tessaryn.invalid"
  "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[1-9][0-9]?[0-9]?[0-9]?[0-9]?)?$"
  "\"https://\" followed by a host name and an optional \":port\", nothing after")

# The root of profile trust: every profile signing keyset must name this id
# and carry this key's signature. Until the provider's production values are
# known, the default is a placeholder pair made once whose private half was
# destroyed: a build with it accepts no keyset (the README says how to set
# the real values).
tessaryn_trust_anchor(TESSARYN_PROFILE_ROOT_KEY_ID "prk_pwDQb2oAlje1vD7YO4NwTg"
  "^prk_[A-Za-z0-9_-]+$" "\"prk_\" followed by 22 base64url characters")
string(LENGTH "${TESSARYN_PROFILE_ROOT_KEY_ID}" tessaryn_profile_root_id_length)
if(NOT tessaryn_profile_root_id_length EQUAL 26)
  message(FATAL_ERROR "TESSARYN_PROFILE_ROOT_KEY_ID is invalid (\"${TESSARYN_PROFILE_ROOT_KEY_ID}\"): expected \"prk_\" followed by 22 base64url characters")
endif()
tessaryn_trust_anchor(TESSARYN_PROFILE_ROOT_PUBLIC_KEY
  "f2cbcdf8e5e979db0a33082ece9ae2f308100f7a11abfc670bcd152c4d0097a0"
  "^[0-9a-f]+$" "an Ed25519 public key as 64 lower-case hex digits")
string(LENGTH "${TESSARYN_PROFILE_ROOT_PUBLIC_KEY}" tessaryn_profile_root_key_length)
if(NOT tessaryn_profile_root_key_length EQUAL 64)
  message(FATAL_ERROR "TESSARYN_PROFILE_ROOT_PUBLIC_KEY is invalid (\"${TESSARYN_PROFILE_ROOT_PUBLIC_KEY}\"): expected an Ed25519 public key as 64 lower-case hex digits")
endif()

# The SHA-256 of the DER of the product's own code-signing certificate, which
# the package identity accepts without machine trust. The default is a
# placeholder certificate whose private half was destroyed: a default build
# pins a signer nobody has until the production value is set.
tessaryn_trust_anchor(TESSARYN_PACKAGE_SIGNER_SHA256
  "0cd1e9c5b93d0c17431cf6c5699310cccca65e02ba760b4f38af4b4283bb27c1"
  "^[0-9a-f]+$" "a certificate's SHA-256 as 64 lower-case hex digits")
string(LENGTH "${TESSARYN_PACKAGE_SIGNER_SHA256}" tessaryn_package_signer_length)
if(NOT tessaryn_package_signer_length EQUAL 64)
  message(FATAL_ERROR "TESSARYN_PACKAGE_SIGNER_SHA256 is invalid: expected a certificate's SHA-256 as 64 lower-case hex digits")
endif()

if(TESSARYN_TEST_ANCHORS)
  message(STATUS "Trust anchors: TEST values (cmake/test-trust-anchors.cmake); not for release")
else()
  message(STATUS "Trust anchors: production values")
endif()
if(TESSARYN_PROFILE_ROOT_PUBLIC_KEY STREQUAL "f2cbcdf8e5e979db0a33082ece9ae2f308100f7a11abfc670bcd152c4d0097a0")
  message(STATUS "Profile root: ${TESSARYN_PROFILE_ROOT_KEY_ID} (the placeholder: no keyset verifies)")
else()
  message(STATUS "Profile root: ${TESSARYN_PROFILE_ROOT_KEY_ID}")
endif()

# Test keys and certificates live only in tests/support: no program or tool
# may link a target from tests/. Called once every folder has been read.
function(tessaryn_check_product_links)
  set(pending ${PROJECT_SOURCE_DIR})
  set(targets)
  while(pending)
    list(POP_FRONT pending folder)
    get_property(children DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${children})
    if(folder MATCHES "^${PROJECT_SOURCE_DIR}/(src|tools)(/|$)")
      get_property(known DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
      list(APPEND targets ${known})
    endif()
  endwhile()
  foreach(target IN LISTS targets)
    set(queue ${target})
    set(seen)
    while(queue)
      list(POP_FRONT queue current)
      if(current IN_LIST seen OR NOT TARGET "${current}")
        continue()
      endif()
      list(APPEND seen ${current})
      get_target_property(source_dir ${current} SOURCE_DIR)
      if(source_dir MATCHES "^${PROJECT_SOURCE_DIR}/tests(/|$)")
        message(FATAL_ERROR "${target} links ${current} from tests/: test support never goes into a program")
      endif()
      get_target_property(type ${current} TYPE)
      set(links)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(direct ${current} LINK_LIBRARIES)
        if(direct)
          list(APPEND links ${direct})
        endif()
      endif()
      get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
      if(interface)
        list(APPEND links ${interface})
      endif()
      foreach(link IN LISTS links)
        if(TARGET "${link}")
          list(APPEND queue ${link})
        endif()
      endforeach()
    endwhile()
  endforeach()
endfunction()
