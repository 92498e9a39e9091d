#!/usr/bin/env bash
# Throughput, CPU and system calls of tessaryn-caskline-client against
# OpenSSH's `ssh -N -D`, both through one sshd with one cipher, on loopback
# and through a relay that holds every byte 10 ms each way (a 20 ms round
# trip). Runs alternate between the clients, ROUNDS times (default 3); the
# table shows medians. Then each client's start-up: the median time until
# its SOCKS port takes a connection.
#   tunnel_bench.sh <client binary> <delay relay binary> [cipher ...]
# BASELINE_CLIENT=<binary> adds a third contender (an older build).
# Needs root (sshd), sshd, ssh, ssh-keygen, curl, perf and python3; stunnel4,
# websockify and openssl add the TLS and WebSocket modes of our client (with
# the first cipher, loopback only).
set -euo pipefail
client=$1
delay_relay=$2
shift 2
ciphers=("${@:-chacha20-poly1305@openssh.com aes256-gcm@openssh.com}")
read -r -a ciphers <<<"${ciphers[*]}"
rounds=${ROUNDS:-3}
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
http_port=$(free_port)
(cd "$work/www" && exec python3 -m http.server --bind 127.0.0.1 "$http_port" >/dev/null 2>&1) &
pids+=($!)
wait_port "$http_port"
key=$(python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read()))' "$work/client_key")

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

our_config() {  # socks-port ssh-port: writes $work/ours-<socks-port>.json
  cat >"$work/ours-$1.json" <<JSON
{"schema_version":1,"ssh":{"host":"127.0.0.1","port":$2,"username":"root","host_key_policy":"tofu","keep_alive_seconds":30,"auth":{"mode":"key","private_key":$key}},
 "transport":{"mode":"direct","direct":{"host":"127.0.0.1","port":$2,"use_tls":false,"tls_server_name":"","tls_verification":"system_or_tofu"}},
 "socks":{"listen_host":"127.0.0.1","listen_port":$1,"username":"u","password":"p"}}
JSON
}

ssh_command() {  # cipher socks-port ssh-port
  echo ssh -N -D "127.0.0.1:$2" -i "$work/client_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o "Ciphers=$1" -o LogLevel=ERROR -p "$3" root@127.0.0.1
}

# Each start sets started_port (its SOCKS port) and started_pid.
start_ours() {  # binary ssh-port
  local port
  port=$(free_port)
  our_config "$port" "$2"
  TESSARYN_CASKLINE_TRUST_STORE="$work/trust-$port.json" "$1" --config "$work/ours-$port.json" >"$work/ours-$port.out" 2>"$work/ours-$port.err" &
  started_pid=$!
  pids+=("$started_pid")
  wait_port "$port"
  started_port=$port
}

start_ssh() {  # cipher ssh-port
  local port
  port=$(free_port)
  $(ssh_command "$1" "$port" "$2") &
  started_pid=$!
  pids+=("$started_pid")
  wait_port "$port"
  started_port=$port
}

# One transfer through one client under perf: "MB/s CPU-s/GiB syscalls/MiB".
measure() {  # socks-port pid user flows bytes-per-flow
  local out="$work/perf.$$"
  perf stat -x, -e task-clock,raw_syscalls:sys_enter -p "$2" -o "$out" &
  local perf_pid=$!
  sleep 0.2
  local rate
  rate=$(python3 "$here/socks_probe.py" parallel "$1" "$3" p "$4" "$5" | cut -d' ' -f1)
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  local total=$(($4 * $5))
  awk -F, -v rate="$rate" -v total="$total" '
    $3 == "task-clock" { cpu = $1 / 1000 }
    $3 == "raw_syscalls:sys_enter" { calls = $1 }
    END { printf "%s %.2f %.0f\n", rate, cpu / (total / 1073741824), calls / (total / 1048576) }' "$out"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
printf '%-30s %-8s %-9s %-24s %8s %10s %12s\n' cipher path flows client "MB/s" "CPU s/GiB" "syscalls/MiB"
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
  pids+=($!)
  wait_port "$ssh_port"
  delayed_port=$(free_port)
  "$delay_relay" "$delayed_port" "$ssh_port" 10 >/dev/null &
  pids+=($!)
  wait_port "$delayed_port"
  if [[ $cipher == "${ciphers[0]}" ]]; then first_ssh_port=$ssh_port; fi

  contenders=(ours ssh)
  [[ -n ${BASELINE_CLIENT:-} ]] && contenders+=(baseline)
  declare -A socks=() pid=()
  for path in loopback delayed; do
    port=$ssh_port
    [[ $path == delayed ]] && port=$delayed_port
    start_ours "$client" "$port"
    socks[ours-$path]=$started_port pid[ours-$path]=$started_pid
    start_ssh "$cipher" "$port"
    socks[ssh-$path]=$started_port pid[ssh-$path]=$started_pid
    if [[ -n ${BASELINE_CLIENT:-} ]]; then
      start_ours "$BASELINE_CLIENT" "$port"
      socks[baseline-$path]=$started_port pid[baseline-$path]=$started_pid
    fi
  done
  for path in loopback delayed; do
    for flows in 1 64; do
      if [[ $path == loopback ]]; then total=$((1 << 30)); else total=$((256 << 20)); fi
      per_flow=$((total / flows))
      declare -A results=()
      for ((round = 0; round < rounds; round++)); do
        for who in "${contenders[@]}"; do
          user=u
          [[ $who == ssh ]] && user=""
          results[$who]+="$(measure "${socks[$who-$path]}" "${pid[$who-$path]}" "$user" "$flows" "$per_flow")"$'\n'
        done
      done
      for who in "${contenders[@]}"; do
        name=tessaryn-caskline-client
        [[ $who == ssh ]] && name="ssh -N -D"
        [[ $who == baseline ]] && name="(baseline build)"
        rows=$(printf '%s' "${results[$who]}")
        printf '%-30s %-8s %-9s %-24s %8s %10s %12s\n' "$cipher" "$path" "$flows" "$name" \
          "$(cut -d' ' -f1 <<<"$rows" | median)" "$(cut -d' ' -f2 <<<"$rows" | median)" \
          "$(cut -d' ' -f3 <<<"$rows" | median)"
      done
      unset results
    done
  done
  unset socks pid
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

# Start-up: from each client's start until its SOCKS port takes a connection,
# a key login to the first cipher's sshd on loopback each time; the clients
# take turns, 15 starts each.
declare -A start_command=() start_times=()
for who in ours ssh ${BASELINE_CLIENT:+baseline}; do
  port=$(free_port)
  case $who in
    ours) our_config "$port" "$first_ssh_port"; start_command[$who]="$client --config $work/ours-$port.json" ;;
    baseline) our_config "$port" "$first_ssh_port"; start_command[$who]="$BASELINE_CLIENT --config $work/ours-$port.json" ;;
    ssh) start_command[$who]="$(ssh_command "${ciphers[0]}" "$port" "$first_ssh_port")" ;;
  esac
  start_command[$who]="$port ${start_command[$who]}"
done
for ((round = 0; round < 15; round++)); do
  for who in ours ssh ${BASELINE_CLIENT:+baseline}; do
    # shellcheck disable=SC2086 # the command's words, none with a space
    start_times[$who]+="$(TESSARYN_CASKLINE_TRUST_STORE="$work/trust-startup.json" \
      python3 "$here/socks_probe.py" startup ${start_command[$who]})"$'\n'
  done
done
printf '\n%-30s %-24s %14s %14s\n' cipher client "start-up ms" "slowest ms"
for who in ours ssh ${BASELINE_CLIENT:+baseline}; do
  name=tessaryn-caskline-client
  [[ $who == ssh ]] && name="ssh -N -D"
  [[ $who == baseline ]] && name="(baseline build)"
  rows=$(printf '%s' "${start_times[$who]}")
  printf '%-30s %-24s %14s %14s\n' "${ciphers[0]}" "$name" "$(median <<<"$rows")" "$(sort -g <<<"$rows" | tail -1)"
done
[[ -n ${SKIP_MODES:-} ]] && exit 0

# Our client's other underlays against the first cipher's sshd.
start_mode() {  # label transport-json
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
  start_mode "direct+TLS" "{\"mode\":\"direct\",\"direct\":{\"host\":\"127.0.0.1\",\"port\":$tls_port,\"use_tls\":true,\"tls_server_name\":\"tunnel.test\",\"tls_verification\":\"system_or_tofu\"}}"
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
    start_mode "websocket$([[ $secure == true ]] && echo ' (wss)')" "{\"mode\":\"websocket\",\"websocket\":{\"host\":\"127.0.0.1\",\"port\":$ws_port,\"path\":\"/t\",\"use_tls\":$secure,\"tls_server_name\":\"tunnel.test\",\"tls_verification\":\"system_or_tofu\"}}"
  done
fi
