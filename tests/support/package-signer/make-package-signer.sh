#!/usr/bin/env bash
# Makes the test package signer once (it is committed; rerun only to replace
# it): a self-signed code-signing certificate whose SHA-256 is the pinned
# signer digest of test builds (cmake/test-trust-anchors.cmake). No machine
# trusts it, so a package signed with it passes only through the pin. Valid
# until the end of 2099.
set -euo pipefail
cd "$(dirname "$0")"
days=$(( ( $(date -d 2099-12-31 +%s) - $(date +%s) ) / 86400 ))
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out signer.key 2>/dev/null
openssl req -x509 -new -key signer.key -subj "/O=Tessaryn Test/CN=Tessaryn Test Pinned Package Signer" \
  -days "$days" -sha256 \
  -addext "basicConstraints=critical,CA:FALSE" -addext "keyUsage=critical,digitalSignature" \
  -addext "extendedKeyUsage=codeSigning" -out signer.pem
openssl x509 -in signer.pem -outform DER | sha256sum | cut -d' ' -f1
