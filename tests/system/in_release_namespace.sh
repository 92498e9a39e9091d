#!/bin/sh
# Runs a program in the network namespace this script was started in (by
# `unshare -rn`), beside the test release channel on 127.0.0.1:8443:
#   in_release_namespace.sh CHANNEL_PY CERT KEY ROOT -- PROGRAM ARGS...
# Loopback is brought up and carries the default route too, so the service
# can read a network context; nothing leaves the namespace.
set -eu
channel="$1" cert="$2" key="$3" root="$4"
shift 5
ip link set lo up
ip route add default dev lo
ready="$root/.ready"
rm -f "$ready"
python3 "$channel" "$cert" "$key" "$root" 8443 "$ready" &
i=0
while [ ! -e "$ready" ]; do
  i=$((i + 1))
  [ "$i" -lt 200 ] || { echo "release channel did not start" >&2; exit 1; }
  sleep 0.05
done
exec "$@"
