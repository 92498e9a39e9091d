#!/usr/bin/env bash
# Throughput and flow set-up of tessaryn-caskline-client against OpenSSH's
# `ssh -N -D`, both through one sshd on loopback with one cipher.
#   tunnel_bench.sh <client binary> [cipher ...]
# Needs root (sshd), sshd, ssh, ssh-keygen, curl and python3; stunnel4,
# websockify and openssl add the TLS and WebSocket modes of our client (with
# the first cipher). Prints a table.
set -euo pipefail
client=$1
shift
ciphers=("${@:-chacha20-poly1305@openssh.com aes256-gcm@openssh.com}")
read -r -a ciphers <<<"${ciphers[*]}"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do kill "$child" 2>/dev/null || true; done
    kill "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"
mkdir -p /run/sshd "$work/www"
truncate -s 1G "$work/www/big.bin"
echo x >"$work/www/tiny"
http_port=$(free_port)
(cd "$work/www" && exec python3 -m http.server --bind 127.0.0.1 "$http_port" >/dev/null 2>&1) &
pids+=($!)
wait_port "$http_port"

bulk() {  # socks-url
  local best=0
  for _ in 1 2 3; do
    local speed
    speed=$(curl -s -o /dev/null -w '%{speed_download}' -x "$1" "http://127.0.0.1:$http_port/big.bin")
    speed=${speed%.*}
    ((speed > best)) && best=$speed
  done
  echo "$((best / 1000000)) MB/s"
}

printf '%-32s %-22s %-14s %-24s %-30s\n' cipher client "1 GiB, 1 flow" "64 flows x 16 MiB" "flow set-up (500 flows)"
for cipher in "${ciphers[@]}"; do
  ssh_port=$(free_port)
  cat >"$work/sshd_config" <<CONF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
StrictModes no
PermitRootLogin yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
AllowTcpForwarding yes
MaxSessions 200
MaxStartups 200
Ciphers $cipher
LogLevel ERROR
CONF
  /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.err" &
  sshd_pid=$!
  pids+=("$sshd_pid")
  wait_port "$ssh_port"

  ours=$(free_port)
  key=$(python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read()))' "$work/client_key")
  cat >"$work/helper.json" <<JSON
{"schema_version":1,"ssh":{"host":"127.0.0.1","port":$ssh_port,"username":"root","host_key_policy":"tofu","keep_alive_seconds":30,"auth":{"mode":"key","private_key":$key}},
 "transport":{"mode":"direct","direct":{"host":"127.0.0.1","port":$ssh_port,"use_tls":false,"tls_server_name":"","tls_verification":"system_or_tofu"}},
 "socks":{"listen_host":"127.0.0.1","listen_port":$ours,"username":"u","password":"p"}}
JSON
  TESSARYN_CASKLINE_TRUST_STORE="$work/trust-$ssh_port.json" "$client" --config "$work/helper.json" >"$work/client.out" 2>"$work/client.err" &
  pids+=($!)
  wait_port "$ours"

  theirs=$(free_port)
  ssh -N -D "127.0.0.1:$theirs" -i "$work/client_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o "Ciphers=$cipher" -o LogLevel=ERROR -p "$ssh_port" root@127.0.0.1 &
  pids+=($!)
  wait_port "$theirs"

  if [[ $cipher == "${ciphers[0]}" ]]; then first_ssh_port=$ssh_port; fi
  for who in tessaryn-caskline-client "ssh -N -D"; do
    if [[ $who == "ssh -N -D" ]]; then port=$theirs user=""; else port=$ours user=u; fi
    url="socks5h://${user:+$user:p@}127.0.0.1:$port"
    one=$(bulk "$url")
    many=$(python3 "$here/socks_probe.py" parallel "$port" "$user" p 64 16777216 | cut -d' ' -f1-2)
    setup=$(python3 "$here/socks_probe.py" latency "$port" "$user" p 500)
    printf '%-32s %-22s %-14s %-24s %-30s\n' "$cipher" "$who" "$one" "$many" "$setup"
  done
done

# Our client's other underlays against the first cipher's sshd.
start_ours() {  # label transport-json
  local port
  port=$(free_port)
  cat >"$work/helper-$port.json" <<JSON
{"schema_version":1,"ssh":{"host":"127.0.0.1","port":$first_ssh_port,"username":"root","host_key_policy":"tofu","keep_alive_seconds":30,"auth":{"mode":"key","private_key":$key}},
 "transport":$2,
 "socks":{"listen_host":"127.0.0.1","listen_port":$port,"username":"u","password":"p"}}
JSON
  TESSARYN_CASKLINE_TRUST_STORE="$work/trust-modes.json" "$client" --config "$work/helper-$port.json" >"$work/mode.out" 2>"$work/mode.err" &
  pids+=($!)
  wait_port "$port"
  one=$(bulk "socks5h://u:p@127.0.0.1:$port")
  many=$(python3 "$here/socks_probe.py" parallel "$port" u p 64 16777216 | cut -d' ' -f1-2)
  setup=$(python3 "$here/socks_probe.py" latency "$port" u p 500)
  printf '%-32s %-22s %-14s %-24s %-30s\n' "${ciphers[0]}" "ours, $1" "$one" "$many" "$setup"
}

if command -v stunnel4 >/dev/null && command -v openssl >/dev/null; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout "$work/tls.key" \
    -out "$work/tls.pem" -subj /CN=tunnel.test -addext subjectAltName=DNS:tunnel.test 2>/dev/null
  tls_port=$(free_port)
  cat >"$work/stunnel.conf" <<CONF
foreground = yes
pid =
debug = 3
output = $work/stunnel.log
[ssh]
accept = 127.0.0.1:$tls_port
connect = 127.0.0.1:$first_ssh_port
cert = $work/tls.pem
key = $work/tls.key
CONF
  stunnel4 "$work/stunnel.conf" &
  pids+=($!)
  wait_port "$tls_port"
  start_ours "direct+TLS" "{\"mode\":\"direct\",\"direct\":{\"host\":\"127.0.0.1\",\"port\":$tls_port,\"use_tls\":true,\"tls_server_name\":\"tunnel.test\",\"tls_verification\":\"system_or_tofu\"}}"
fi
if command -v websockify >/dev/null; then
  for secure in false true; do
    ws_port=$(free_port)
    if [[ $secure == true ]]; then
      websockify --ssl-only --cert "$work/tls.pem" --key "$work/tls.key" "127.0.0.1:$ws_port" "127.0.0.1:$first_ssh_port" >/dev/null 2>&1 &
    else
      websockify "127.0.0.1:$ws_port" "127.0.0.1:$first_ssh_port" >/dev/null 2>&1 &
    fi
    pids+=($!)
    wait_port "$ws_port"
    start_ours "websocket$([[ $secure == true ]] && echo ' (wss)')" "{\"mode\":\"websocket\",\"websocket\":{\"host\":\"127.0.0.1\",\"port\":$ws_port,\"path\":\"/t\",\"use_tls\":$secure,\"tls_server_name\":\"tunnel.test\",\"tls_verification\":\"system_or_tofu\"}}"
  done
fi
