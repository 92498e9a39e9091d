# Initial cache of every test build (scripts/test and .ci/run configure with
# -C cmake/test-trust-anchors.cmake): the trust anchors whose private halves
# live in tests/support, so tests can sign what the programs verify.
set(TESSARYN_TEST_ANCHORS ON CACHE BOOL "The build carries the test trust anchors")
# tests/support/release-key: seed 40 41 .. 5f.
set(TESSARYN_RELEASE_PUBLIC_KEY "2543b92ff1095511476adc8369db6ddc933665a11978dda1404ee1066ca9559d"
    CACHE STRING "Ed25519 release key")
# tests/support/profile-root: seed 60 61 .. 7f.
set(TESSARYN_PROFILE_ROOT_KEY_ID "prk_TessarynTestProfileRt1" CACHE STRING "Profile root key id")
set(TESSARYN_PROFILE_ROOT_PUBLIC_KEY
    "174553b456dddfc6908ecab1c101fe6ab21e2baa0617795b7d43a63482993fd5"
    CACHE STRING "Ed25519 profile root key")
# The test release channel listens on loopback inside the test's own network
# namespace.
set(TESSARYN_RELEASE_BASE_URL "https://127.0.0.1:8443" CACHE STRING "Release channel")
# The test stand's access text, written into the marker file by the stand tests.
set(TESSARYN_H3_STAND_ACCESS_TEXT "h3-stand-test-access-1" CACHE STRING "Test stand access text")
# tests/support/package-signer/signer.pem: the pinned package signer.
set(TESSARYN_PACKAGE_SIGNER_SHA256 "ff59b9eccf7d1ffc3ec9ccb73998b44353868aab60c8e371748a5642eac8e1ce"
    CACHE STRING "Pinned package signer certificate SHA-256")
