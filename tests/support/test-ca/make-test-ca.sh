#!/usr/bin/env bash
# Makes the test certificates once (they are committed; rerun only to replace
# them): a test CA that tests put into a private machine's trust file, two
# code-signing certificates it issued (the expected signer and another one),
# a loopback server certificate, and a CA with its server certificate that no
# test trusts. Everything is valid until the end of 2099.
set -euo pipefail
cd "$(dirname "$0")"
days=$(( ( $(date -d 2099-12-31 +%s) - $(date +%s) ) / 86400 ))
ext=$(mktemp)
trap 'rm -f "$ext" ./*.csr ./*.srl' EXIT

key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }

ca() {  # name, subject
  key "$1"
  openssl req -x509 -new -key "$1.key" -subj "$2" -days "$days" -sha256 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$1.pem"
}

leaf() {  # name, issuer, subject, extensions
  key "$1"
  openssl req -new -key "$1.key" -subj "$3" -out "$1.csr"
  printf '%s\n' "$4" > "$ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days "$days" \
    -sha256 -extfile "$ext" -out "$1.pem" 2>/dev/null
}

signing="basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning"
serving="basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1"

ca ca "/O=Tessaryn Test/CN=Tessaryn Test CA"
leaf signer ca "/O=Tessaryn Test/CN=Tessaryn Test Package Signer" "$signing"
leaf other-signer ca "/O=Tessaryn Test/CN=Tessaryn Test Other Signer" "$signing"
leaf server ca "/O=Tessaryn Test/CN=localhost" "$serving"
ca untrusted-ca "/O=Nobody/CN=Untrusted Test CA"
leaf untrusted-server untrusted-ca "/O=Nobody/CN=localhost" "$serving"
