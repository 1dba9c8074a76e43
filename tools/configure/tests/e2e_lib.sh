# shellcheck shell=bash disable=SC2154
# Shared by the configuration tool's end-to-end tests; sourced after the caller has set `work`,
# `cluster`, `module`, `sim_script`, `server_pid` (killed by its cleanup) and `fail`.

# Starts a three-HSM simulated cluster on a loopback block of its own (sets `block`), so that
# clusters of parallel tests never meet on port 2223.
start_cluster() {
  local started=
  for _ in 1 2 3 4 5 6 7 8; do
    block="127.$((100 + RANDOM % 150)).$((1 + RANDOM % 250))"
    if "$sim_script" start 3 "$cluster" --addresses "$block" >/dev/null 2>"$work/sim.err"; then
      started=1
      break
    fi
  done
  [ -n "$started" ] || { cat "$work/sim.err"; fail "the simulated cluster did not start"; }
}

# The module, run from the configuration file CONFIG, signs one TLS 1.3 handshake of openssl
# s_server with the new HSM key KEY, and the cluster counts the signature.
#   sign_handshake CONFIG KEY
sign_handshake() {
  local config="$1" key="$2" port stats
  KESTRION_HSM_SIM="${KESTRION_HSM_SIM:-}" "$sim_script" key "$cluster" ec-p256 "$key" >/dev/null ||
    fail "no HSM key"
  export KESTRION_CONFIG_FILENAME="$config" KESTRION_DEFAULT_CREDENTIALS_DIR="$cluster"
  KESTRION_PIN="$(cat "$cluster/pin")"
  export KESTRION_PIN
  # s_server ends at the end of its input: it gets a pipe that stays open, and prints the port the
  # kernel gave it (-quiet would hide it).
  mkfifo "$work/server.in"
  exec 3<>"$work/server.in"
  OPENSSL_CONF=/dev/null openssl s_server -provider-path "$(dirname "$module")" \
    -provider kestrion_openssl_provider -accept 127.0.0.1:0 -cert "$cluster/keys/$key.crt" \
    -key "$cluster/keys/$key.pem" -naccept 1 -tls1_3 -no_ticket <&3 >"$work/server.out" \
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

  stats="$("$sim_script" ctl "$cluster" '{"cmd":"stats"}')"
  echo "$stats" | grep -Eq '"signatures":[1-9]' || {
    echo "$stats"
    fail "no HSM signed"
  }
}
