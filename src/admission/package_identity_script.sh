set -eu
umask 077
package=${TESSARYN_PHASE9_PACKAGE_PATH:-}
case $package in *[![:space:]]*) ;; *) exit 2 ;; esac
trust=$1
pinned=@TESSARYN_PACKAGE_SIGNER_SHA256@
if [ -L "$package" ] || [ ! -f "$package" ]; then
  echo "package identity: $package is not a regular file" >&2
  exit 1
fi
command exec 3<"$package" || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
measure() {
  digest=$(sha256sum /dev/fd/3)
  printf '%s\n' "${digest%% *}"
}
first=$(measure)
[ -f "$package.p7s" ] || exit 3
cms() {
  openssl cms -verify -binary -inform DER -in "$package.p7s" -content /dev/fd/3 -out /dev/null "$@" 2>/dev/null
}
cms -noverify -signer "$work/signer.pem" || exit 3
[ "$(grep -c -- '-----BEGIN CERTIFICATE-----' "$work/signer.pem")" = 1 ] || exit 3
openssl x509 -in "$work/signer.pem" -outform DER -out "$work/signer.der"
signer=$(sha256sum "$work/signer.der")
signer=${signer%% *}
if ! cms -CAfile "$trust" -purpose any; then
  [ "$signer" = "$pinned" ] || exit 3
  cms -CAfile "$work/signer.pem" -partial_chain -purpose any || exit 3
fi
second=$(measure)
[ "$first" = "$second" ] || exit 4
printf '%s|%s' "$second" "$signer"
