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
# shellcheck source=SCRIPTDIR/e2e_lib.sh
. "$(dirname "$0")/e2e_lib.sh"

start_cluster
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

sign_handshake "$config" tool-ec
# The provider logged where the tool told it to.
ls "$work/logs" | grep -q provider.log || fail "no log file in $work/logs"
echo "PASS: the tool's configuration reached the cluster on $block.1-3 and signed a handshake"
