#!/usr/bin/env bash
# Makes the tests' time-stamp authorities once (they are committed; rerun only
# to replace them): tsa, issued by the test CA (tests/support/test-ca/ca.pem,
# which tests put into a private machine's trust file), and untrusted-tsa,
# issued by the CA no test trusts. Both carry the one critical extended key
# usage RFC 3161 asks of a time-stamping certificate. Beside them, under the
# test CA, the authorities whose usages Windows reads more loosely than RFC
# 3161: loose-tsa states time stamping without marking it critical, mixed-tsa
# states it critical beside code signing, and bare-tsa states no extended key
# usage at all. Valid until the end of 2099.
set -euo pipefail
cd "$(dirname "$0")"
ca=../test-ca
days=$(( ( $(date -d 2099-12-31 +%s) - $(date +%s) ) / 86400 ))
ext=$(mktemp)
trap 'rm -f "$ext" ./*.csr "$ca"/*.srl' EXIT

authority() {  # name, issuer, subject, extended key usage (none: empty)
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null
  openssl req -new -key "$1.key" -subj "$3" -out "$1.csr"
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
    ${4:+"extendedKeyUsage=$4"} > "$ext"
  openssl x509 -req -in "$1.csr" -CA "$ca/$2.pem" -CAkey "$ca/$2.key" -CAcreateserial \
    -days "$days" -sha256 -extfile "$ext" -out "$1.pem" 2>/dev/null
}

authority tsa ca "/O=Tessaryn Test/CN=Tessaryn Test Time-Stamp Authority" critical,timeStamping
authority untrusted-tsa untrusted-ca "/O=Nobody/CN=Untrusted Test Time-Stamp Authority" \
  critical,timeStamping
authority loose-tsa ca "/O=Tessaryn Test/CN=Tessaryn Test Non-Critical Time-Stamp Authority" \
  timeStamping
authority mixed-tsa ca "/O=Tessaryn Test/CN=Tessaryn Test Time-Stamp And Code Authority" \
  critical,timeStamping,codeSigning
authority bare-tsa ca "/O=Tessaryn Test/CN=Tessaryn Test Authority Without Usages" ""
