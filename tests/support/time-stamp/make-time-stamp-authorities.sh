#!/usr/bin/env bash
# Makes the tests' time-stamp authorities once (they are committed; rerun only
# to replace them): tsa, issued by the test CA (tests/support/test-ca/ca.pem,
# which tests put into a private machine's trust file), and untrusted-tsa,
# issued by the CA no test trusts. Both carry the one critical extended key
# usage RFC 3161 asks of a time-stamping certificate. Valid until the end of
# 2099.
set -euo pipefail
cd "$(dirname "$0")"
ca=../test-ca
days=$(( ( $(date -d 2099-12-31 +%s) - $(date +%s) ) / 86400 ))
ext=$(mktemp)
trap 'rm -f "$ext" ./*.csr "$ca"/*.srl' EXIT
printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=critical,timeStamping" > "$ext"

authority() {  # name, issuer, subject
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null
  openssl req -new -key "$1.key" -subj "$3" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$ca/$2.pem" -CAkey "$ca/$2.key" -CAcreateserial \
    -days "$days" -sha256 -extfile "$ext" -out "$1.pem" 2>/dev/null
}

authority tsa ca "/O=Tessaryn Test/CN=Tessaryn Test Time-Stamp Authority"
authority untrusted-tsa untrusted-ca "/O=Nobody/CN=Untrusted Test Time-Stamp Authority"
