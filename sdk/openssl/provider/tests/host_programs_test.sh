#!/usr/bin/env bash
# Other host programs than openssl and nginx load the module through openssl.cnf: Python's ssl
# module (a TLS server and a TLS client with HSM key files of every type, certificate/key mismatch
# detection, a server whose HSMs are partly out of reach when it first uses its key), socat
# (a process forked per connection signs) and stunnel. Every peer is stock Python without the
# module, so each completed handshake carries a signature by the HSM key that the peer checked.
#
#   host_programs_test.sh MODULE SIM_SCRIPT
#
# Runs on a private simulated cluster (its HSMs are stopped here).
set -uo pipefail
module="$1"
sim="$2"
# shellcheck source=tls_helpers.sh
. "$(dirname "$0")/tls_helpers.sh"
host="$(dirname "$0")/python_tls_host.py"
# Debian's python3, linked with the system's libssl that loads the module.
python=/usr/bin/python3
work="$(mktemp -d)"
own="$work/cluster"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  [ -d "$own" ] && "$sim" stop "$own" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

"$sim" start 3 "$own" >/dev/null || { echo "FAIL: no simulated cluster"; exit 1; }
module_env "$sim" "$module" "$own" "$work/openssl.cnf"
# (Background servers set OPENSSL_CONF themselves, so that $! is the server's own process.)
keys="$own/keys"
ca="$own/ca.pem" # issued every key's certificate
types=(rsa2048 rsa3072 rsa4096 rsapss2048 ec-p256 ec-p384 ec-p521 ed25519)
for type in "${types[@]}"; do
  "$sim" key "$own" "$type" "$type" >/dev/null || fail "sim-cluster.sh key $type"
done

# start_server CERT KEY [OPTION...]: a module-loaded server in the background; sets server_pid
# and server_port (empty when it did not listen). Its output is in $server_out, a file of its own:
# the background shell may create the file only after the first look into it, and a file shared
# with the previous server would then still hold that server's port.
servers=0
start_server() {
  servers=$((servers + 1))
  server_out="$work/server.$servers.out"
  OPENSSL_CONF="$work/openssl.cnf" "$python" "$host" serve "$@" >"$server_out" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  server_port=""
  for _ in $(seq 1 $((600 * ${KESTRION_SLOWDOWN:-1}))); do
    server_port="$(head -1 "$server_out" 2>/dev/null)"
    [[ "$server_port" =~ ^[0-9]+$ ]] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  server_port=""
  return 1
}
stop_server() { kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null; }

# ---- TLS servers with each key type, TLS 1.2 and 1.3 -----------------------------------------
for type in "${types[@]}"; do
  if ! start_server "$keys/$type.crt" "$keys/$type.pem"; then
    fail "python server with $type did not start: $(tail -3 "$server_out")"
    continue
  fi
  for protocol in 1.2 1.3; do
    if out="$(stock "$python" "$host" connect "$server_port" "$ca" "$protocol")"; then
      pass
    else
      fail "python server with $type on port $server_port, TLS $protocol: $out; server: $(tail -2 "$server_out")"
    fi
  done
  stop_server
done

# ---- the module-loaded side as the client, with an HSM client key ---------------------------
stock openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/server.key" -out "$work/server.crt" \
  2>/dev/null
OPENSSL_CONF=/dev/null "$python" "$host" serve "$work/server.crt" "$work/server.key" \
  --require-client "$ca" >"$work/client-auth-server.out" 2>&1 &
server_pid=$!
pids+=("$server_pid")
if server_port="$(server_port "$server_pid")"; then
  for type in rsa2048 ec-p384 ed25519; do
    for protocol in 1.2 1.3; do
      if out="$(with_module "$python" "$host" connect "$server_port" "$work/server.crt" \
        "$protocol" --cert "$keys/$type.crt" --key "$keys/$type.pem")"; then
        pass
      else
        fail "python client with the HSM key $type, TLS $protocol: $out"
      fi
    done
  done
else
  fail "stock python server for client certificates did not listen"
fi
stop_server

# ---- a certificate and a key file that do not belong together are told apart ----------------
for pair in "rsa2048 rsa2048 loaded" "rsa2048 rsa3072 KEY_VALUES_MISMATCH" \
  "ec-p256 ec-p384 KEY_VALUES_MISMATCH" "ed25519 ed25519 loaded"; do
  read -r cert key expected <<<"$pair"
  out="$(with_module "$python" "$host" load "$keys/$cert.crt" "$keys/$key.pem" 2>&1)"
  if grep -q "$expected" <<<"$out"; then pass; else fail "certificate $cert, key $key: $out"; fi
done

# A TLS server program `name` (process `pid`, its errors in `log`) answers a client without the
# module over each TLS version given; it is stopped afterwards.
served_by() {
  local name="$1" pid="$2" log="$3" port protocol out
  shift 3
  if port="$(server_port "$pid")"; then
    for protocol in "$@"; do
      if out="$(stock "$python" "$host" connect "$port" "$ca" "$protocol")"; then
        pass
      else
        fail "$name with an HSM key, TLS $protocol: $out; $(tail -2 "$log")"
      fi
    done
  else
    fail "$name did not listen: $(tail -3 "$log")"
  fi
  kill "$pid" 2>/dev/null
}

# ---- socat: every connection is served by a child forked after the key was loaded -----------
if command -v socat >/dev/null; then
  OPENSSL_CONF="$work/openssl.cnf" socat \
    "OPENSSL-LISTEN:0,bind=127.0.0.1,reuseaddr,fork,verify=0,cert=$keys/rsa3072.crt,key=$keys/rsa3072.pem" \
    SYSTEM:"echo ok" 2>"$work/socat.err" &
  pids+=("$!")
  served_by socat "$!" "$work/socat.err" 1.2 1.3 1.3
else
  echo "SKIP: socat is not installed"
fi

# ---- stunnel in front of a plain server ------------------------------------------------------
if command -v stunnel4 >/dev/null; then
  OPENSSL_CONF=/dev/null "$python" -c '
import socket
listener = socket.socket(); listener.bind(("127.0.0.1", 0)); listener.listen(8)
while True:
    connection, _ = listener.accept(); connection.recv(16); connection.sendall(b"ok\n"); connection.close()
' 2>"$work/backend.err" &
  pids+=("$!")
  if backend="$(server_port "$!")"; then
    cat >"$work/stunnel.conf" <<STUNNEL
foreground = yes
pid =
[hsm]
accept = 127.0.0.1:0
connect = 127.0.0.1:$backend
cert = $keys/ec-p521.crt
key = $keys/ec-p521.pem
STUNNEL
    OPENSSL_CONF="$work/openssl.cnf" stunnel4 "$work/stunnel.conf" >"$work/stunnel.err" 2>&1 &
    pids+=("$!")
    served_by stunnel "$!" "$work/stunnel.err" 1.2 1.3
  else
    fail "the plain server behind stunnel did not listen: $(tail -3 "$work/backend.err")"
  fi
else
  echo "SKIP: stunnel4 is not installed"
fi

# ---- two of three HSMs out of reach when the server first signs ------------------------------
# With one HSM a key fails the rule that it be available on two; that heals when the HSMs
# return, so the running server signs again then, without being restarted.
for hsm in 1 2; do
  "$sim" ctl "$own" "{\"cmd\":\"stop_hsm\",\"hsm\":$hsm}" >/dev/null || fail "stopping HSM $hsm"
done
if start_server "$keys/ec-p256.crt" "$keys/ec-p256.pem"; then
  if out="$(stock "$python" "$host" connect "$server_port" "$ca" 1.3)"; then
    fail "a handshake with one HSM of three: $out"
  else
    pass
  fi
  "$sim" ctl "$own" '{"cmd":"start_hsm"}' >/dev/null || fail "starting the HSMs"
  served=no
  for _ in $(seq 1 $((120 * ${KESTRION_SLOWDOWN:-1}))); do
    if stock "$python" "$host" connect "$server_port" "$ca" 1.3 >/dev/null; then
      served=yes
      break
    fi
    sleep 0.5
  done
  if [ "$served" = yes ]; then
    pass
  else
    fail "the server did not sign again once the HSMs returned: $(grep -v '^[0-9]*$' \
      "$server_out" | tail -3)"
  fi
  stop_server
else
  fail "python server during the outage did not start: $(tail -3 "$server_out")"
fi

# A key on one HSM only (made there by another client, not yet copied) is refused the same way,
# and signs once it reaches a second HSM.
if handle="$("$sim" key "$own" ec-p256 lonely --hsms 0)" &&
  start_server "$keys/lonely.crt" "$keys/lonely.pem"; then
  if out="$(stock "$python" "$host" connect "$server_port" "$ca" 1.2)"; then
    fail "a handshake with a key on one HSM: $out"
  else
    pass
  fi
  "$sim" ctl "$own" "{\"cmd\":\"copy_key\",\"handle\":$handle,\"hsms\":[1]}" >/dev/null ||
    fail "copying the key to a second HSM"
  if out="$(stock "$python" "$host" connect "$server_port" "$ca" 1.2)"; then
    pass
  else
    fail "a key copied to a second HSM still refused: $out; $(grep -v '^[0-9]*$' \
      "$server_out" | tail -2)"
  fi
  stop_server
else
  fail "python server with a key on one HSM did not start"
fi

echo "host programs: $passed passed, $failed failed"
[ "$failed" = 0 ]
