set -eu
package=${TESSARYN_PHASE9_PACKAGE_PATH:-}
case $package in *[![:space:]]*) ;; *) exit 2 ;; esac
trust=$1
pinned=@TESSARYN_PACKAGE_SIGNER_SHA256@
if [ -L "$package" ] || [ ! -f "$package" ]; then
  echo "package identity: $package is not a regular file" >&2
  exit 1
fi
command exec 3<"$package" || exit 1
measure() {
  digest=$(sha256sum /dev/fd/3)
  printf '%s\n' "${digest%% *}"
}
first=$(measure)
[ -f "$package.p7s" ] || exit 3
signer=$("$2" -PackageSignature "$package.p7s" /dev/fd/3 "$trust" "$pinned") || exit $?
second=$(measure)
[ "$first" = "$second" ] || exit 4
printf '%s|%s' "$second" "$signer"
