#!/usr/bin/env bash
# The command line of tessaryn-caskline-client, driven through the real
# binary: each row gives the arguments, the exit code and the exact output.
set -u
client=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A port nobody listens on: bind, note, close.
closed_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

write_config() {  # file auth-json
  cat >"$1" <<JSON
{"schema_version":1,
 "ssh":{"host":"127.0.0.1","port":$closed_port,"username":"u","host_key_policy":"tofu","keep_alive_seconds":10,"auth":$2},
 "transport":{"mode":"direct","direct":{"host":"127.0.0.1","port":$closed_port,"use_tls":false,"tls_server_name":"","tls_verification":"system_or_tofu"}},
 "socks":{"listen_host":"127.0.0.1","listen_port":0}}
JSON
}
write_config "$work/password.json" '{"mode":"password","password":"pw"}'
ssh-keygen -q -t ed25519 -N right -f "$work/key" >/dev/null
key_json=$(python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read()))' "$work/key")
write_config "$work/wrong-passphrase.json" "{\"mode\":\"key\",\"private_key\":$key_json,\"private_key_passphrase\":\"wrong\"}"
write_config "$work/right-passphrase.json" "{\"mode\":\"key\",\"private_key\":$key_json,\"private_key_passphrase\":\"right\"}"
echo '{"schema_version":1}' >"$work/incomplete.json"

usage='tessaryn-caskline-client: use --version, --check <config.json>, or --config <config.json>'
key_message='tessaryn-caskline-client: SSH private key must be a supported Ed25519 or ECDSA key with a valid passphrase'

# expect <exit code> <stdout> <stderr> -- args...
expect() {
  local code=$1 out=$2 err=$3
  shift 4
  local got_out got_err got_code
  got_out=$(timeout 20 "$client" "$@" 2>"$work/stderr")
  got_code=$?
  got_err=$(cat "$work/stderr")
  if [[ $got_code != "$code" || $got_out != "$out" || $got_err != "$err" ]]; then
    echo "FAIL: $* -> code $got_code (want $code)"
    echo "  stdout: [$got_out] want [$out]"
    echo "  stderr: [$got_err] want [$err]"
    failures=$((failures + 1))
  fi
}

expect 1 "" "$usage" --
expect 1 "" "$usage" -- --help
expect 1 "" "$usage" -- -V
expect 1 "" "$usage" -- --VERSION
expect 1 "" "$usage" -- extra --version
expect 0 "tessaryn-caskline-client 0.5.40" "" -- --version
expect 0 "tessaryn-caskline-client 0.5.40" "" -- --version --bogus "$work/password.json"
expect 1 "" "tessaryn-caskline-client: config path is required" -- --config
expect 1 "" "tessaryn-caskline-client: config path is required" -- --check
expect 1 "" "tessaryn-caskline-client: unexpected extra arguments" -- --config "$work/missing-a" "$work/missing-b"
expect 1 "" "tessaryn-caskline-client: unexpected extra arguments" -- --check "$work/password.json" --version
expect 1 "" "tessaryn-caskline-client: failed to read Caskline helper config: No such file or directory (os error 2)" -- --config "$work/missing"
expect 1 "" "tessaryn-caskline-client: failed to read Caskline helper config: No such file or directory (os error 2)" -- --check ""
expect 1 "" "tessaryn-caskline-client: invalid Caskline helper config: missing field \`ssh\` at line 1 column 20" -- --check "$work/incomplete.json"
expect 0 "Caskline helper config is valid" "" -- --check "$work/password.json"
expect 0 "Caskline helper config is valid" "" -- --check "$work/right-passphrase.json"
expect 1 "" "$key_message" -- --check "$work/wrong-passphrase.json"
expect 1 "" "$key_message" -- --config "$work/wrong-passphrase.json"
expect 1 "" "tessaryn-caskline-client: transport TCP connect failed: Connection refused (os error 111)" -- --config "$work/password.json"

if [[ $failures -ne 0 ]]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all command-line cases passed"
