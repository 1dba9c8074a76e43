#!/usr/bin/env bash
# The configuration tool's output, unchanged, runs the module: a simulated cluster on 127.A.B.1-3
# port 2223, a configuration written only by setwright-openssl-provider (standalone mode and file
# logging set by its flags, the server CA and client pair from KESTRION_DEFAULT_CREDENTIALS_DIR),
# and one TLS handshake by openssl s_server signing with an HSM key.
#
#   tool_config_e2e_test.sh TOOL MODULE SIM_SCRIPT
set -uo pipefail
tool="$1"
module="$2"
sim_script="$3"
work="$(mktemp -d)"
cluster="$work/cluster"
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  "$sim_script" stop "$cluster" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

# A loopback block of its own, so that clusters of parallel tests never meet on port 2223.
started=
for _ in 1 2 3 4 5 6 7 8; do
  block="127.$((100 + RANDOM % 150)).$((1 + RANDOM % 250))"
  if "$sim_script" start 3 "$cluster" --addresses "$block" >/dev/null 2>"$work/sim.err"; then
    started=1
    break
  fi
done
[ -n "$started" ] || { cat "$work/sim.err"; fail "the simulated cluster did not start"; }
for name in default-ca-certificates.pem default-client-cert.pem default-client-key.pem; do
  [ -s "$cluster/$name" ] || fail "the cluster directory lacks $name"
done
[ "$(stat -c %a "$cluster/default-client-key.pem")" = 600 ] || fail "the client key is not 0600"
openssl verify -CAfile "$cluster/ca.pem" -verify_ip "$block.2" "$cluster/server.pem" >/dev/null ||
  fail "the server certificate is not valid for $block.2"

config="$work/kestrion-openssl-provider.cfg"
mkdir "$work/logs"
"$tool" -p "$config" -a "$block.1" "$block.2" "$block.3" --hsm-ca-cert "$cluster/hsm_ca.pem" \
  --enable-standalone-mode-for-tls --enable-ephemeral-software-keys-for-tls \
  --log-type file --log-file "$work/logs/provider.log" --log-level info --log-rotation never ||
  fail "the tool failed with status $?"

expected="$(cat <<JSON
{
  "clusters": [
    {
      "type": "orvo",
      "cluster": {
        "hsm_ca_file": "$cluster/hsm_ca.pem",
        "servers": [
          {
            "hostname": "$block.1",
            "port": 2223,
            "enable": true
          },
          {
            "hostname": "$block.2",
            "port": 2223,
            "enable": true
          },
          {
            "hostname": "$block.3",
            "port": 2223,
            "enable": true
          }
        ],
        "options": {
          "validate_key_at_init": false,
          "ephemeral_software_keys_for_tls": true,
          "standalone_mode_for_tls": true
        }
      }
    }
  ],
  "logging": {
    "log_type": "file",
    "log_file": "$work/logs/provider.log",
    "log_level": "info",
    "log_interval": "never"
  }
}
JSON
)"
[ "$(cat "$config")" = "$expected" ] || {
  diff <(echo "$expected") "$config"
  fail "the written configuration differs"
}

KESTRION_HSM_SIM="${KESTRION_HSM_SIM:-}" "$sim_script" key "$cluster" ec-p256 tool-ec >/dev/null ||
  fail "no HSM key"

export KESTRION_CONFIG_FILENAME="$config" KESTRION_DEFAULT_CREDENTIALS_DIR="$cluster"
KESTRION_PIN="$(cat "$cluster/pin")"
export KESTRION_PIN
# s_server ends at the end of its input: it gets a pipe that stays open, and prints the port the
# kernel gave it (-quiet would hide it).
mkfifo "$work/server.in"
exec 3<>"$work/server.in"
OPENSSL_CONF=/dev/null openssl s_server -provider-path "$(dirname "$module")" \
  -provider kestrion_openssl_provider -accept 127.0.0.1:0 -cert "$cluster/keys/tool-ec.crt" \
  -key "$cluster/keys/tool-ec.pem" -naccept 1 -tls1_3 -no_ticket <&3 >"$work/server.out" \
  2>"$work/server.err" &
server_pid=$!
port=
for _ in $(seq 1 600); do
  port="$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/server.out")"
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/server.err"; fail "s_server did not listen"; }

echo Q | OPENSSL_CONF=/dev/null timeout 60 openssl s_client -connect "127.0.0.1:$port" \
  -CAfile "$cluster/ca.pem" -verify_return_error -tls1_3 >"$work/client.out" 2>&1
grep -q "^New, TLSv1.3," "$work/client.out" && grep -q "Verify return code: 0 (ok)" "$work/client.out" || {
  cat "$work/client.out" "$work/server.err"
  fail "the handshake failed"
}
wait "$server_pid"
server_pid=
exec 3>&-

# The signature came from the HSMs, and the provider logged where the tool told it to.
stats="$("$sim_script" ctl "$cluster" '{"cmd":"stats"}')"
echo "$stats" | grep -Eq '"signatures":[1-9]' || {
  echo "$stats"
  fail "no HSM signed"
}
ls "$work/logs" | grep -q provider.log || fail "no log file in $work/logs"
echo "PASS: the tool's configuration reached the cluster on $block.1-3 and signed a handshake"
