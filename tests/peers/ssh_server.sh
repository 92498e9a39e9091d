#!/usr/bin/env bash
# An OpenSSH server on loopback for a Caskline connection to try by hand:
#
#   tests/peers/ssh_server.sh [--port N] FOLDER
#
# Runs sshd in the foreground on 127.0.0.1:N (2222 unless told) until Ctrl-C,
# logging to standard error. It takes public-key logins of the account that
# runs it, with TCP forwarding, and nothing else. FOLDER (made private) keeps
# its host key and the test client key it accepts, made on the first start:
#   client_key       the private key (OpenSSH format, no passphrase)
#   client_key.json  the same text as one JSON string, for a request's
#                    "private_key"
# sshd's privilege separation needs root (it changes to its own account
# before it reads a client's data); other accounts cannot run it.
set -euo pipefail
umask 077

port=2222
if [ "${1:-}" = --port ]; then
  port="$2"
  shift 2
fi
if [ $# -ne 1 ]; then
  echo "usage: tests/peers/ssh_server.sh [--port N] FOLDER" >&2
  exit 2
fi
for tool in /usr/sbin/sshd /usr/bin/ssh-keygen; do
  [ -x "$tool" ] || { echo "ssh_server.sh: $tool is not installed (openssh-server)" >&2; exit 1; }
done
if [ "$(id -u)" -ne 0 ]; then
  echo "ssh_server.sh: sshd needs root for its privilege separation" >&2
  exit 1
fi

mkdir -p "$1"
# sshd takes the keys it trusts from this folder (StrictModes is off, since
# the clone may lie below /tmp): another account's folder, or a link, could
# give that account a root login.
if [ -L "$1" ] || [ ! -O "$1" ]; then
  echo "ssh_server.sh: $1 is a link or another account's; remove it" >&2
  exit 1
fi
chmod 0700 "$1"
folder="$(cd "$1" && pwd -P)"
user=root
for key in host_key client_key; do
  [ -f "$folder/$key" ] || ssh-keygen -q -t ed25519 -N '' -C "tessaryn-test-$key" -f "$folder/$key"
done
cp "$folder/client_key.pub" "$folder/authorized_keys"
python3 -c 'import json, sys; print(json.dumps(open(sys.argv[1]).read()))' \
  "$folder/client_key" >"$folder/client_key.json"
cat >"$folder/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $folder/host_key
PidFile $folder/sshd.pid
AuthorizedKeysFile $folder/authorized_keys
AllowUsers $user
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
X11Forwarding no
PermitTTY no
LogLevel INFO
EOF
# sshd's privilege separation folder, which a system without a running sshd
# may not have yet.
install -d -m 0755 /run/sshd
echo "ssh server: 127.0.0.1:$port, user $user, key $folder/client_key" >&2
exec /usr/sbin/sshd -D -e -f "$folder/sshd_config"
