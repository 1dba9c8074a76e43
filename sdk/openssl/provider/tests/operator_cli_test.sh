#!/usr/bin/env bash
# What an operator meets first, through the openssl command line: a KESTRION_PIN read from a file
# with its line end, a key file naming an HSM key of another type, and TLS 1.2 with EC keys on
# curves beyond P-256, P-384 and P-521, which the module, preferred, leaves usable as OpenSSL does
# without it (HSM keys and software keys alike).
#
#   operator_cli_test.sh MODULE SIM_SCRIPT
#
# Runs on a private simulated cluster: a failing run may send refused passwords.
set -uo pipefail
module="$1"
sim="$2"
# shellcheck source=tls_helpers.sh
. "$(dirname "$0")/tls_helpers.sh"
work="$(mktemp -d)"
own="$work/cluster"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    # shellcheck disable=SC2046 # one id per word; the servers run under a function's subshell
    kill $(descendants "$pid") "$pid" 2>/dev/null
  done
  [ -f "$work/nginx/nginx.pid" ] && kill -QUIT "$(cat "$work/nginx/nginx.pid")" 2>/dev/null
  [ -d "$own" ] && "$sim" stop "$own" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

"$sim" start 3 "$own" >/dev/null || { echo "FAIL: no simulated cluster"; exit 1; }
module_env "$sim" "$module" "$own" "$work/openssl.cnf"
keys="$own/keys"
for spec in "ec-p256 p256" "ec-p224 p224" "ec-secp256k1 k256"; do
  # shellcheck disable=SC2086
  "$sim" key "$own" $spec >/dev/null || fail "sim-cluster.sh key $spec"
done
rsa_handle="$("$sim" key "$own" rsa2048 rsa)" || fail "sim-cluster.sh key rsa2048 rsa"
head -c 4096 /dev/urandom >"$work/data"

refused_logins() {
  "$sim" ctl "$own" '{"cmd":"status"}' |
    python3 -c 'import json, sys; print(sum(h["logins_failed"] for h in json.load(sys.stdin)["hsms"]))'
}

# The credential as a host gets it from a file: `$(cat pin)` keeps the carriage return of a CRLF
# file, a program reading the file keeps the newline. It signs, and no HSM sees a refused login.
before="$(refused_logins)"
pin="$KESTRION_PIN"
for ending in '\n' '\r\n' '\r' '\n\n'; do
  rm -f "$work/sig"
  # shellcheck disable=SC2059 # the ending is a printf escape
  value="$pin$(printf "$ending"; echo .)"
  value="${value%.}"
  if KESTRION_PIN="$value" with_module openssl dgst -sha256 -sign "$keys/p256.pem" \
    -out "$work/sig" "$work/data" >"$work/out" 2>&1 &&
    stock openssl dgst -sha256 -verify "$keys/p256.pub.pem" -signature "$work/sig" \
      "$work/data" >/dev/null; then
    pass
  else
    sed -n 1,10p "$work/out"
    fail "KESTRION_PIN ending in $ending: no signature"
  fi
done
# Only a line end after the colon: no password, refused before anything is sent.
if KESTRION_PIN="${pin%%:*}:$(printf '\r')" with_module openssl dgst -sha256 \
  -sign "$keys/p256.pem" -out "$work/sig" "$work/data" >"$work/out" 2>&1; then
  fail "a KESTRION_PIN whose password is a line end signed"
elif grep -q "KESTRION_PIN holds no password" "$work/out"; then
  pass
else
  sed -n 1,10p "$work/out"
  fail "a KESTRION_PIN whose password is a line end: not refused with the reason"
fi
after="$(refused_logins)"
if [ "$after" = "$before" ]; then pass; else fail "$((after - before)) logins refused by the HSMs"; fi

# An EC key file whose key reference names the RSA key (key files mixed up): refused, and the
# reason names the key's type.
OPENSSL_CONF=/dev/null openssl pkey -in "$keys/p256.pem" -outform DER -out "$work/p256.der"
python3 - "$work/p256.der" "$work/ec-names-rsa.der" "$rsa_handle" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
at = data.index(bytes([0xEA, 0xFC, 0xFC, 0xEE])) + 4
open(sys.argv[2], "wb").write(data[:at] + int(sys.argv[3]).to_bytes(8, "little") + data[at + 8:])
PY
OPENSSL_CONF=/dev/null openssl pkey -inform DER -in "$work/ec-names-rsa.der" \
  -out "$work/ec-names-rsa.pem" || fail "re-encoding the EC key file"
rm -f "$work/sig"
if with_module openssl dgst -sha256 -sign "$work/ec-names-rsa.pem" -out "$work/sig" \
  "$work/data" >"$work/out" 2>&1; then
  fail "an EC key file naming an RSA key signed"
elif grep -q "HSM key $rsa_handle is an RSA key, not an EC key" "$work/out"; then
  pass
else
  sed -n 1,10p "$work/out"
  fail "an EC key file naming an RSA key: refused without naming the key's type"
fi

# TLS 1.2 servers with EC keys on P-224 and secp256k1: the HSM's and a software one. A client
# offering the key's curve completes the handshake, as against OpenSSL without the module.
OPENSSL_CONF=/dev/null openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-224 -nodes \
  -keyout "$work/soft224.key" -out "$work/soft224.crt" -subj /CN=localhost -days 1 2>/dev/null ||
  fail "a software P-224 key"
for name in p224 k256; do
  with_module openssl req -new -x509 -key "$keys/$name.pem" -subj /CN=localhost -days 1 \
    -out "$work/$name.crt" 2>/dev/null || fail "req -x509 with $name"
done
# A server whose client failed before connecting still waits for its one connection.
stop_server() {
  # shellcheck disable=SC2046 # one id per word
  kill $(descendants "$1") "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
serve_tls12() { # KEY CERT CURVE
  with_module openssl s_server -accept 127.0.0.1:0 -cert "$2" -key "$1" -tls1_2 -naccept 1 \
    -quiet >"$work/s_server.out" 2>"$work/s_server.err" &
  local server=$! port
  pids+=("$server")
  if ! port="$(server_port "$server")"; then
    tail -5 "$work/s_server.err"
    fail "s_server with $1 did not listen"
    return
  fi
  if echo Q | stock timeout $((60 * ${KESTRION_SLOWDOWN:-1})) openssl s_client -tls1_2 \
    -groups "$3:P-256" -connect "127.0.0.1:$port" -CAfile "$2" -verify_return_error \
    >"$work/s_client.out" 2>&1 && grep -q "^New, TLSv1.2," "$work/s_client.out"; then
    pass
  else
    grep -E "error|^New" "$work/s_client.out" | tail -3
    tail -3 "$work/s_server.err"
    fail "TLS 1.2 with $1 ($3)"
  fi
  stop_server "$server"
}
serve_tls12 "$keys/p224.pem" "$work/p224.crt" P-224
serve_tls12 "$keys/k256.pem" "$work/k256.crt" secp256k1
serve_tls12 "$work/soft224.key" "$work/soft224.crt" P-224

# A client with the module that offers P-224 to a server without it.
stock openssl s_server -accept 127.0.0.1:0 -cert "$work/soft224.crt" -key "$work/soft224.key" \
  -tls1_2 -naccept 1 -quiet >/dev/null 2>"$work/s_server.err" &
server=$!
pids+=("$server")
if port="$(server_port "$server")"; then
  if echo Q | with_module timeout $((60 * ${KESTRION_SLOWDOWN:-1})) openssl s_client -tls1_2 \
    -groups P-224:P-256 -connect "127.0.0.1:$port" -CAfile "$work/soft224.crt" \
    -verify_return_error >"$work/s_client.out" 2>&1 && grep -q "^New, TLSv1.2," "$work/s_client.out"; then
    pass
  else
    grep -E "error|^New" "$work/s_client.out" | tail -3
    fail "TLS 1.2 client with the module offering P-224"
  fi
else
  fail "stock s_server did not listen"
fi
stop_server "$server"

# nginx naming secp256k1 for its key exchange, with an HSM key on that curve.
if command -v nginx >/dev/null; then
  if start_nginx "$work/nginx" "$work/k256.crt" "$keys/k256.pem" with_module \
    "ssl_protocols TLSv1.2;" "ssl_ecdh_curve secp256k1:prime256v1;"; then
    # The port is bound before start_nginx returns; a worker takes the connection once up.
    if echo Q | stock timeout $((60 * ${KESTRION_SLOWDOWN:-1})) openssl s_client -tls1_2 \
      -groups secp256k1 -connect "127.0.0.1:$nginx_port" -CAfile "$work/k256.crt" \
      -verify_return_error >"$work/s_client.out" 2>&1 &&
      grep -q "Server Temp Key: ECDH, secp256k1" "$work/s_client.out"; then
      pass
    else
      grep -E "error|Temp Key|^New" "$work/s_client.out" | tail -3
      fail "TLS 1.2 with nginx over secp256k1"
    fi
    with_module nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -s quit
  else
    fail "nginx did not start: $(tail -3 "$work/nginx/nginx.err")"
  fi
fi

echo "passed: $passed, failed: $failed"
[ "$failed" = 0 ]
