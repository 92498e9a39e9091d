#!/usr/bin/env bash
# Makes the code signers whose chains the package identity must read (they
# are committed; rerun only to replace them):
#   email-ca-signer  a code-signing certificate under email-ca, an intermediate
#                    of the test CA (../../test-ca) whose extended key usage
#                    is e-mail protection only;
#   open-ca-signer   a code-signing certificate under open-ca, an intermediate
#                    of the test CA that states no extended key usage;
#   expired-signer   a code-signing certificate valid only during 2020, under
#                    dated-ca, a root valid since 2019 (tests trust it beside
#                    the test CA), which also issued dated-tsa, a time-stamp
#                    authority valid since 2019;
#   expired-tsa      a time-stamp authority under dated-ca, valid from 2019
#                    to the end of 15 December 2026, a day that the pinned
#                    signer (../signer.pem) and the test CA's signer share;
#   stray-tsa        the same under stray-ca, a root valid since 2019 that no
#                    test trusts;
#   lifetime-signer  a code-signing certificate under dated-ca that also states
#                    the lifetime-signing usage (1.3.6.1.4.1.311.10.3.13),
#                    valid since 2019; expired-lifetime-signer the same, valid
#                    only during 2020;
#   email-ca-tsa     a time-stamp authority under email-ca; open-ca-tsa the
#                    same under open-ca;
#   ec-tsa           a time-stamp authority under dated-ca with an ECDSA P-256
#                    key, valid since 2019;
#   pss-signer       a code-signing certificate that the test CA signed with
#                    RSA-PSS of SHA-256, its mask MGF1 of SHA-256;
#                    pss-sha384-mask-signer the same, its mask MGF1 of SHA-384
#                    (which Windows cannot verify);
#   pss-tsa          a time-stamp authority signed as pss-signer;
#                    pss-sha384-mask-tsa as pss-sha384-mask-signer, and
#                    pss-sha1-mask-tsa the same, its mask MGF1 of SHA-1;
#   pss-sha384-mask-ca  an intermediate of the test CA signed as
#                    pss-sha384-mask-signer, and pss-sha384-mask-ca-signer, a
#                    code-signing certificate it issued (signed plainly).
# Everything else is valid until the end of 2099.
set -euo pipefail
cd "$(dirname "$0")"
test_ca=../../test-ca
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/ca.cnf" <<CNF
[ca]
default_ca = issuer
[issuer]
database = $work/index.txt
new_certs_dir = $work
serial = $work/serial
default_md = sha256
policy = any
unique_subject = no
email_in_dn = no
[any]
O = optional
CN = supplied
CNF

# issue <name> <issuer prefix, or "self"> <subject> <start> <end> <extensions...>: an RSA
# key, or a P-256 one where key=ec; the issuer signs with RSA PKCS#1 v1.5 of
# SHA-256, or with RSA-PSS of SHA-256 (a salt as long as the digest) whose
# mask is MGF1 of the digest <mask> where mask=<digest>
issue() {
  local name=$1 issuer=$2 subject=$3 start=$4 end=$5
  shift 5
  local algorithm=(-algorithm RSA -pkeyopt rsa_keygen_bits:2048)
  [ "${key-}" = ec ] && algorithm=(-algorithm EC -pkeyopt ec_paramgen_curve:P-256)
  openssl genpkey "${algorithm[@]}" -out "$name.key" 2>/dev/null
  openssl req -new -key "$name.key" -subj "$subject" -out "$work/$name.csr"
  printf '%s\n' "$@" >"$work/$name.ext"
  : >"$work/index.txt"
  openssl rand -hex 16 >"$work/serial"
  local by=(-cert "$issuer.pem" -keyfile "$issuer.key")
  [ "$issuer" = self ] && by=(-selfsign -keyfile "$name.key")
  [ -n "${mask-}" ] && by+=(-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest
    -sigopt "rsa_mgf1_md:$mask")
  openssl ca -batch -notext -config "$work/ca.cnf" "${by[@]}" -in "$work/$name.csr" \
    -startdate "$start" -enddate "$end" -extfile "$work/$name.ext" -out "$name.pem" 2>/dev/null
}

now=$(date -u +%Y%m%d%H%M%SZ)
end=20991231235959Z
ca_usages=("basicConstraints=critical,CA:TRUE" "keyUsage=critical,keyCertSign,cRLSign")
signing=("basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature"
  "extendedKeyUsage=codeSigning")
stamping=("basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature"
  "extendedKeyUsage=critical,timeStamping")

issue email-ca "$test_ca/ca" "/O=Tessaryn Test/CN=Tessaryn Test E-Mail Intermediate" "$now" "$end" \
  "${ca_usages[@]}" "extendedKeyUsage=emailProtection"
issue email-ca-signer email-ca "/O=Tessaryn Test/CN=Tessaryn Test Signer Under E-Mail CA" \
  "$now" "$end" "${signing[@]}"
issue open-ca "$test_ca/ca" "/O=Tessaryn Test/CN=Tessaryn Test Open Intermediate" "$now" "$end" \
  "${ca_usages[@]}"
issue open-ca-signer open-ca "/O=Tessaryn Test/CN=Tessaryn Test Signer Under Open CA" \
  "$now" "$end" "${signing[@]}"
issue dated-ca self "/O=Tessaryn Test/CN=Tessaryn Test Dated CA" 20190101000000Z "$end" \
  "${ca_usages[@]}"
issue dated-tsa dated-ca "/O=Tessaryn Test/CN=Tessaryn Test Dated Time-Stamp Authority" \
  20190101000000Z "$end" "${stamping[@]}"
issue expired-signer dated-ca "/O=Tessaryn Test/CN=Tessaryn Test Signer Of 2020" \
  20200101000000Z 20201231235959Z "${signing[@]}"
issue expired-tsa dated-ca "/O=Tessaryn Test/CN=Tessaryn Test Expired Time-Stamp Authority" \
  20190101000000Z 20261215235959Z "${stamping[@]}"
issue stray-ca self "/O=Nobody/CN=Stray Dated CA" 20190101000000Z "$end" "${ca_usages[@]}"
issue stray-tsa stray-ca "/O=Nobody/CN=Stray Expired Time-Stamp Authority" \
  20190101000000Z 20261215235959Z "${stamping[@]}"
lifetime=("basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature"
  "extendedKeyUsage=codeSigning,1.3.6.1.4.1.311.10.3.13")
issue lifetime-signer dated-ca "/O=Tessaryn Test/CN=Tessaryn Test Lifetime Signer" \
  20190101000000Z "$end" "${lifetime[@]}"
issue expired-lifetime-signer dated-ca "/O=Tessaryn Test/CN=Tessaryn Test Lifetime Signer Of 2020" \
  20200101000000Z 20201231235959Z "${lifetime[@]}"
issue email-ca-tsa email-ca "/O=Tessaryn Test/CN=Tessaryn Test Time-Stamp Authority Under E-Mail CA" \
  "$now" "$end" "${stamping[@]}"
issue open-ca-tsa open-ca "/O=Tessaryn Test/CN=Tessaryn Test Time-Stamp Authority Under Open CA" \
  "$now" "$end" "${stamping[@]}"
key=ec issue ec-tsa dated-ca "/O=Tessaryn Test/CN=Tessaryn Test ECDSA Time-Stamp Authority" \
  20190101000000Z "$end" "${stamping[@]}"
mask=sha256 issue pss-signer "$test_ca/ca" "/O=Tessaryn Test/CN=Tessaryn Test RSA-PSS Mask sha256 Signer" \
  "$now" "$end" "${signing[@]}"
mask=sha384 issue pss-sha384-mask-signer "$test_ca/ca" \
  "/O=Tessaryn Test/CN=Tessaryn Test RSA-PSS Mask sha384 Signer" "$now" "$end" "${signing[@]}"
for digest in sha256 sha384 sha1; do
  name=pss-$digest-mask-tsa
  [ "$digest" = sha256 ] && name=pss-tsa
  mask=$digest issue "$name" "$test_ca/ca" \
    "/O=Tessaryn Test/CN=Tessaryn Test RSA-PSS Mask $digest Time-Stamp Authority" \
    "$now" "$end" "${stamping[@]}"
done
mask=sha384 issue pss-sha384-mask-ca "$test_ca/ca" \
  "/O=Tessaryn Test/CN=Tessaryn Test RSA-PSS Mask sha384 Intermediate" "$now" "$end" \
  "${ca_usages[@]}"
issue pss-sha384-mask-ca-signer pss-sha384-mask-ca \
  "/O=Tessaryn Test/CN=Tessaryn Test Signer Under The RSA-PSS Intermediate" \
  "$now" "$end" "${signing[@]}"
