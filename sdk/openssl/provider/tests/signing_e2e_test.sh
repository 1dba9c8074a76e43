#!/usr/bin/env bash
# Real programs sign with HSM keys through the module: the openssl command line (dgst, pkeyutl,
# req, x509, s_server against s_client) and nginx. Every signature is verified by stock OpenSSL
# with the public key, never by the module.
#
#   signing_e2e_test.sh MODULE [CLUSTER_DIR]
#
# CLUSTER_DIR (or KESTRION_SIM_DIR) is a running simulated cluster; its keys are made here with
# `scripts/sim-cluster.sh key DIR TYPE NAME`.
set -uo pipefail
module="$1"
cluster="${2:-${KESTRION_SIM_DIR:?a running simulated cluster is needed}}"
root="$(cd "$(dirname "$0")/../../../.." && pwd)"
# shellcheck source=tls_helpers.sh
. "$(dirname "$0")/tls_helpers.sh"
sim="$root/scripts/sim-cluster.sh"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    # shellcheck disable=SC2046 # one id per word
    kill $(descendants "$pid") "$pid" 2>/dev/null
  done
  [ -d "$work/own-cluster" ] && "$sim" stop "$work/own-cluster" 2>/dev/null
  for pidfile in "$work/nginx.pid" "$work/ed-nginx/nginx.pid" "$work/outage-nginx/nginx.pid" \
    "$work/groups-nginx/nginx.pid"; do
    [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The module's openssl; verification runs without it (stock OpenSSL and the public key).
module_env "$sim" "$module" "$cluster" "$work/openssl.cnf"

keys="$cluster/keys"
make_key() { # TYPE NAME
  "$sim" key "$cluster" "$1" "$2" >/dev/null || { fail "sim-cluster.sh key $1 $2"; return 1; }
}
make_key rsa2048 rsa2048
make_key rsa3072 rsa3072
make_key rsapss2048 rsapss
make_key ec-p256 p256
make_key ec-p384 p384
make_key ec-p521 p521
make_key ec-secp256k1 k256
make_key ed25519 ed

head -c 100000 /dev/urandom >"$work/data"

# Loading: the public key and its size are shown.
for name in rsa2048 rsa3072 rsapss p256 p384 p521 k256; do
  out="$(with_module openssl pkey -in "$keys/$name.pem" -text_pub -noout 2>&1)"
  if grep -Eq "(Public-Key|RSA-PSS Public-Key): \(([0-9]+) bit" <<<"$out"; then
    pass
  else
    fail "pkey -text_pub $name: $out"
  fi
done

out="$(with_module openssl pkey -in "$keys/ed.pem" -pubout 2>&1)"
if [ "$out" = "$(cat "$keys/ed.pub.pem")" ]; then pass; else fail "pkey -pubout ed25519: $out"; fi

# openssl dgst -sign, verified by stock OpenSSL.
for name in rsa2048 rsa3072 p256 p384 p521 k256; do
  for md in sha256 sha384 sha512; do
    if with_module openssl dgst -"$md" -sign "$keys/$name.pem" -out "$work/sig" "$work/data" &&
      stock openssl dgst -"$md" -verify "$keys/$name.pub.pem" -signature "$work/sig" "$work/data" >/dev/null; then
      pass
    else
      fail "dgst -$md -sign with $name"
    fi
  done
done
for name in rsa2048 rsa3072; do
  if with_module openssl dgst -sha256 -sign "$keys/$name.pem" -sigopt rsa_padding_mode:pss \
      -sigopt rsa_pss_saltlen:digest -out "$work/sig" "$work/data" &&
    stock openssl dgst -sha256 -verify "$keys/$name.pub.pem" -sigopt rsa_padding_mode:pss \
      -sigopt rsa_pss_saltlen:digest -signature "$work/sig" "$work/data" >/dev/null; then
    pass
  else
    fail "dgst PSS with $name"
  fi
done

# Verification with the HSM key file itself (forwarded to OpenSSL's own provider).
for name in rsa2048 p256; do
  if with_module openssl dgst -sha256 -sign "$keys/$name.pem" -out "$work/sig" "$work/data" &&
    with_module openssl dgst -sha256 -prverify "$keys/$name.pem" -signature "$work/sig" \
      "$work/data" >/dev/null; then
    pass
  else
    fail "dgst -prverify with the key file of $name"
  fi
done

# pkeyutl: a digest with and without the digest named, and -rawin -digest.
openssl dgst -sha256 -binary "$work/data" >"$work/hash"
for name in rsa2048 p256; do
  if with_module openssl pkeyutl -sign -inkey "$keys/$name.pem" -pkeyopt digest:sha256 \
      -in "$work/hash" -out "$work/sig" &&
    stock openssl pkeyutl -verify -pubin -inkey "$keys/$name.pub.pem" -pkeyopt digest:sha256 \
      -in "$work/hash" -sigfile "$work/sig" >/dev/null; then
    pass
  else
    fail "pkeyutl -sign -pkeyopt digest with $name"
  fi
  if with_module openssl pkeyutl -sign -inkey "$keys/$name.pem" -in "$work/hash" -out "$work/sig" &&
    stock openssl pkeyutl -verify -pubin -inkey "$keys/$name.pub.pem" -in "$work/hash" \
      -sigfile "$work/sig" >/dev/null; then
    pass
  else
    fail "pkeyutl -sign without a digest with $name"
  fi
  if with_module openssl pkeyutl -sign -rawin -digest sha384 -inkey "$keys/$name.pem" \
      -in "$work/data" -out "$work/sig" &&
    stock openssl pkeyutl -verify -rawin -digest sha384 -pubin -inkey "$keys/$name.pub.pem" \
      -in "$work/data" -sigfile "$work/sig" >/dev/null; then
    pass
  else
    fail "pkeyutl -rawin -digest with $name"
  fi
done

# Ed25519 signs the message itself (pure Ed25519, as OpenSSL asks): the whole message goes to the
# HSM, so one HSM request bounds it; longer is refused, not signed in part.
head -c 5000 "$work/data" >"$work/message"
if with_module openssl pkeyutl -sign -rawin -inkey "$keys/ed.pem" -in "$work/message" \
    -out "$work/sig" &&
  stock openssl pkeyutl -verify -rawin -pubin -inkey "$keys/ed.pub.pem" -in "$work/message" \
    -sigfile "$work/sig" >/dev/null; then
  pass
else
  fail "pkeyutl -sign -rawin with ed25519"
fi
rm -f "$work/sig"
with_module openssl pkeyutl -sign -rawin -inkey "$keys/ed.pem" -in "$work/data" \
  -out "$work/sig" >"$work/long.out" 2>&1
status=$?
if [ "$status" -ne 0 ] && [ "$status" -lt 128 ] && [ ! -s "$work/sig" ]; then
  pass
else
  fail "Ed25519 over a message longer than one HSM request: status $status"
fi

# Certificates: self-signed, and issued by an HSM key, checked by openssl verify.
for name in rsa2048 p384 ed; do
  if with_module openssl req -new -x509 -key "$keys/$name.pem" -subj "/CN=$name" -days 1 \
      -out "$work/$name-ca.crt" &&
    stock openssl verify -CAfile "$work/$name-ca.crt" "$work/$name-ca.crt" >/dev/null; then
    pass
  else
    fail "req -new -x509 with $name"
  fi
  stock openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=leaf" \
    -keyout "$work/leaf.key" -out "$work/leaf.csr" 2>/dev/null
  if with_module openssl x509 -req -in "$work/leaf.csr" -CA "$work/$name-ca.crt" \
      -CAkey "$keys/$name.pem" -CAcreateserial -days 1 -out "$work/leaf.crt" 2>/dev/null &&
    stock openssl verify -CAfile "$work/$name-ca.crt" "$work/leaf.crt" >/dev/null; then
    pass
  else
    fail "x509 -req -CA with $name"
  fi
done

# TLS: s_server with an HSM key against s_client -verify_return_error.
# tls_with RUNNER KEY-FILE CERT PROTOCOL CIPHER-OPTION...: one handshake; RUNNER picks the cluster.
tls_with() {
  local runner="$1" key="$2" cert="$3" protocol="$4"
  shift 4
  local server port
  "$runner" openssl s_server -accept 127.0.0.1:0 -cert "$cert" -key "$key" "$protocol" "$@" \
    -naccept 1 -quiet >"$work/s_server.out" 2>"$work/s_server.err" &
  server=$!
  pids+=("$server")
  # Loading the module and logging in come before s_server listens.
  if ! port="$(server_port "$server")"; then
    echo "s_server did not listen; its standard error:"
    tail -20 "$work/s_server.err"
    return 1
  fi
  if ! echo Q | stock timeout $((60 * ${KESTRION_SLOWDOWN:-1})) openssl s_client \
    -connect "127.0.0.1:$port" -CAfile "$cert" -verify_return_error "$protocol" "$@" \
    >"$work/s_client.out" 2>&1; then
    echo "s_client failed:"
    tail -20 "$work/s_client.out"
    echo "s_server's standard error:"
    tail -20 "$work/s_server.err"
    return 1
  fi
}
tls() { # KEY PROTOCOL CIPHER-OPTION...
  local key="$1"
  shift
  with_module openssl req -new -x509 -key "$keys/$key.pem" -subj "/CN=localhost" -days 1 \
    -out "$work/$key-server.crt" 2>/dev/null || return 1
  tls_with with_module "$keys/$key.pem" "$work/$key-server.crt" "$@"
}

# serve_with_nginx RUNNER DIR CERT KEY: nginx with 4 workers serves HTTPS from DIR, survives a
# reload; prints how many of 200 requests were answered, each on a new connection.
serve_with_nginx() {
  local runner="$1" dir="$2" cert="$3" key="$4" ok=0
  if ! start_nginx "$dir" "$cert" "$key" "$runner"; then
    echo "nginx did not start: $(tail -20 "$dir/nginx.err")" >&2
    echo 0
    return
  fi
  local port="$nginx_port"
  local get=(curl -s --max-time $((60 * ${KESTRION_SLOWDOWN:-1})) --cacert "$cert"
    --resolve "localhost:$port:127.0.0.1" "https://localhost:$port/")
  # The master has loaded the module and bound the port before it returns; the workers answer
  # once they are up (within 60 s). This first answer is not counted.
  for _ in $(seq 1 $((600 * ${KESTRION_SLOWDOWN:-1}))); do
    "${get[@]}" | grep -q ok && break
    sleep 0.1
  done
  for _ in $(seq 1 100); do "${get[@]}" | grep -q ok && ok=$((ok + 1)); done
  reload_nginx "$dir" "$runner" || echo "nginx's old workers did not end after a reload" >&2
  for _ in $(seq 1 100); do "${get[@]}" | grep -q ok && ok=$((ok + 1)); done
  "$runner" nginx -c "$dir/nginx.conf" -p "$dir" -s quit
  if [ "$ok" != 200 ]; then
    echo "nginx answered $ok of 200; its logs:" >&2
    tail -20 "$dir/nginx.err" "$dir/nginx-logs/error.log" >&2
  fi
  echo "$ok"
}
if tls rsa2048 -tls1_3; then pass; else fail "TLS 1.3 with RSA-PSS"; fi
if tls p256 -tls1_3; then pass; else fail "TLS 1.3 with ECDSA"; fi
if tls rsa2048 -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256; then pass; else fail "TLS 1.2 ECDHE-RSA"; fi
if tls p256 -tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256; then pass; else fail "TLS 1.2 ECDHE-ECDSA"; fi

# Logged at "warn", a handshake that succeeds writes no WARN or ERROR line: OpenSSL asking the
# module for what it leaves to the software provider (digests, decoders, encoders) is no fault.
sed 's|"log_level": "error"|"log_level": "warn"|' "$KESTRION_CONFIG_FILENAME" >"$work/warn.json"
at_warn() { KESTRION_CONFIG_FILENAME="$work/warn.json" with_module "$@"; }
if tls_with at_warn "$keys/p256.pem" "$work/p256-server.crt" -tls1_3; then
  wait "${pids[-1]}" # s_server ends after its one handshake, its log written out
  # A slow HSM missing the connect time limit is worth a warning; nothing else here is.
  noise="$(grep -E " (WARN|ERROR) " "$work/s_server.err" | grep -v "still connecting")"
  if [ -z "$noise" ]; then
    pass
  else
    sed 's/^[^]]*\]//' <<<"$noise" | sort | uniq -c | sort -rn | head -5
    fail "a handshake logged $(wc -l <<<"$noise") WARN or ERROR lines"
  fi
else
  fail "TLS 1.3 logged at warn"
fi

# A key file whose public key was swapped for another key's must not sign as that key: the
# module refuses to bind it, and no signature verifies with the swapped-in public key.
stock openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/other.pem" 2>/dev/null
stock openssl pkey -in "$work/other.pem" -pubout -out "$work/other.pub.pem"
stock openssl pkey -in "$keys/p256.pem" -outform DER -out "$work/hsm.der"
stock openssl pkey -in "$work/other.pem" -outform DER -out "$work/other.der"
# Both are P-256 PKCS#8 keys with the uncompressed public point as their last 65 bytes.
python3 - "$work/hsm.der" "$work/other.der" "$work/swapped.der" <<'PY'
import sys
hsm, other = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
open(sys.argv[3], "wb").write(hsm[:-65] + other[-65:])
PY
stock openssl pkey -inform DER -in "$work/swapped.der" -out "$work/swapped.pem"
rm -f "$work/sig"
with_module openssl dgst -sha256 -sign "$work/swapped.pem" -out "$work/sig" "$work/data" \
  >/dev/null 2>"$work/swapped.err"
status=$?
if [ -s "$work/sig" ] && stock openssl dgst -sha256 -verify "$work/other.pub.pem" \
    -signature "$work/sig" "$work/data" >/dev/null 2>&1; then
  fail "a key file with a swapped public key signed as that key"
elif [ "$status" -eq 0 ] || [ "$status" -ge 128 ] || [ -s "$work/sig" ]; then
  # Nothing may sign with it: not the HSM key, not the key reference taken for a private key.
  fail "signing with a swapped public key: status $status, $(wc -c <"$work/sig" 2>/dev/null) bytes"
elif ! grep -q "does not match" "$work/swapped.err"; then
  fail "no clear error for a swapped public key: $(tail -3 "$work/swapped.err")"
else
  pass
fi

# A software key in normal mode never reaches the HSM path (OpenSSL's own provider may sign it).
with_module openssl dgst -sha256 -sign "$work/other.pem" -out "$work/sig" "$work/data" >/dev/null 2>&1
status=$?
if [ "$status" -lt 128 ]; then pass; else fail "signing with a software key crashed ($status)"; fi

# A private cluster for what must not meet other tests' traffic: counting signatures, and
# faults.
if [ -n "${KESTRION_HSM_SIM:-}" ]; then
  own="$work/own-cluster"
  if "$sim" start 3 "$own" >/dev/null; then
    own_pin="$(cat "$own/pin")"
    on_own() { KESTRION_CONFIG_FILENAME="$own/kestrion_config.json" KESTRION_PIN="$own_pin" with_module "$@"; }
    own_ctl() { "$sim" ctl "$own" "$1"; }
    signatures() { # the signatures the cluster made since the last stats_reset
      own_ctl '{"cmd":"stats"}' | python3 -c 'import json,sys; print(sum(h["signatures"] for h in json.load(sys.stdin)["hsms"]))'
    }
    "$sim" key "$own" rsa2048 r >/dev/null && "$sim" key "$own" ec-p256 e >/dev/null &&
      "$sim" key "$own" ed25519 d >/dev/null || fail "keys on the private cluster"
    own_ctl '{"cmd":"stats_reset"}' >/dev/null
    # One HSM signature per OpenSSL signature: no second signature from a duplicated context,
    # a size query or a freed one.
    on_own openssl dgst -sha256 -sign "$own/keys/r.pem" -out "$work/sig" "$work/data" &&
      on_own openssl dgst -sha384 -sign "$own/keys/r.pem" -sigopt rsa_padding_mode:pss \
        -out "$work/sig" "$work/data" &&
      on_own openssl dgst -sha256 -sign "$own/keys/e.pem" -out "$work/sig" "$work/data" &&
      on_own openssl pkeyutl -sign -inkey "$own/keys/e.pem" -in "$work/hash" -out "$work/sig" &&
      on_own openssl req -new -x509 -key "$own/keys/r.pem" -subj "/CN=count" -days 1 \
        -out "$work/count.crt" ||
      fail "signing on the private cluster"
    # An Ed25519 key file's private key names the HSM key; whatever it holds, the HSM signs.
    on_own openssl pkeyutl -sign -rawin -inkey "$own/keys/d.pem" -in "$work/message" \
      -out "$work/sig" &&
      on_own openssl req -new -x509 -key "$own/keys/d.pem" -subj "/CN=count" -days 1 \
        -out "$work/count.crt" || fail "Ed25519 signing on the private cluster"
    count="$(signatures)"
    if [ "$count" = 7 ]; then pass; else fail "7 OpenSSL signatures made $count HSM signatures"; fi

    # TLS with the Ed25519 key: every handshake's signature is made by an HSM, over TLS 1.3 and
    # TLS 1.2 (OpenSSL offers Ed25519 there with the ECDSA cipher suites), and by nginx workers.
    on_own openssl req -new -x509 -key "$own/keys/d.pem" -subj "/CN=localhost" -days 1 \
      -out "$work/ed-server.crt" || fail "Ed25519 server certificate"
    own_ctl '{"cmd":"stats_reset"}' >/dev/null
    for protocol in "-tls1_3" "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256"; do
      # shellcheck disable=SC2086 # the protocol options are split on purpose
      if tls_with on_own "$own/keys/d.pem" "$work/ed-server.crt" $protocol &&
        grep -q "Peer signature type: ed25519" "$work/s_client.out"; then
        pass
      else
        fail "TLS ($protocol) with Ed25519: $(tail -3 "$work/s_client.out")"
      fi
    done
    count="$(signatures)"
    if [ "$count" = 2 ]; then pass; else fail "2 Ed25519 handshakes made $count HSM signatures"; fi
    if command -v nginx >/dev/null && command -v curl >/dev/null; then
      mkdir -p "$work/ed-nginx"
      ok="$(serve_with_nginx on_own "$work/ed-nginx" "$work/ed-server.crt" "$own/keys/d.pem")"
      count="$(signatures)"
      # 2 handshakes above, the first answer waited for, and one per request served.
      if [ "$ok" = 200 ] && [ "$count" = 203 ]; then
        pass
      else
        fail "nginx with Ed25519 served $ok of 200 requests with $count HSM signatures"
      fi
    fi

    # nginx started while every HSM is stopped: no handshake is served with a signature made in
    # software, and once the HSMs are back the same workers sign on them, without a reload.
    if command -v nginx >/dev/null && command -v curl >/dev/null; then
      outage="$work/outage-nginx"
      mkdir -p "$outage"
      on_own openssl req -new -x509 -key "$own/keys/e.pem" -subj "/CN=localhost" -days 1 \
        -out "$work/outage.crt" || fail "certificate for the outage test"
      # The cluster's key and CA files are root's alone, as in a live installation: the workers,
      # which connect only after they have dropped to their own user, reuse what nginx loaded.
      chmod 700 "$own" &&
        chmod 600 "$own/client.key" "$own/client.pem" "$own/ca.pem" "$own/hsm_ca.pem" ||
        fail "root-only files of the private cluster"
      own_ctl '{"cmd":"stop_hsm"}' >/dev/null
      if start_nginx "$outage" "$work/outage.crt" "$own/keys/e.pem" on_own \
        "ssl_protocols TLSv1.2 TLSv1.3;"; then
        # s_client checks the server's signature itself: a software one fails as "bad signature".
        outage_client() {
          echo Q | stock timeout $((60 * ${KESTRION_SLOWDOWN:-1})) openssl s_client \
            -connect "127.0.0.1:$nginx_port" -tls1_3 -CAfile "$work/outage.crt" \
            -verify_return_error >"$work/outage.out" 2>&1
        }
        # The master forks its 4 workers after start_nginx has returned.
        for _ in $(seq 1 $((600 * ${KESTRION_SLOWDOWN:-1}))); do
          [ "$(nginx_workers "$outage" | wc -l)" = 4 ] && break
          sleep 0.1
        done
        workers_before="$(nginx_workers "$outage" | sort)"
        served=0
        for _ in 1 2 3 4 5 6 7 8; do outage_client && served=$((served + 1)); done
        if [ "$served" = 0 ] && ! grep -qi "bad signature" "$work/outage.out"; then
          pass
        else
          fail "nginx during an outage: $served of 8 handshakes served: $(tail -3 "$work/outage.out")"
        fi
        own_ctl '{"cmd":"start_hsm"}' >/dev/null
        own_ctl '{"cmd":"stats_reset"}' >/dev/null
        # Each worker reconnects on its own schedule: wait until 20 handshakes in a row succeed,
        # whichever workers take them.
        ok=0
        for _ in $(seq 1 $((1200 * ${KESTRION_SLOWDOWN:-1}))); do
          if outage_client; then
            ok=$((ok + 1))
            [ "$ok" = 20 ] && break
          else
            ok=0
            sleep 0.1
          fi
        done
        count="$(signatures)"
        if [ "$ok" = 20 ] && [ "$count" -ge 20 ] &&
          [ "$(nginx_workers "$outage" | sort)" = "$workers_before" ]; then
          pass
        else
          tail -20 "$outage/nginx-logs/error.log" >&2
          fail "nginx after the outage: $ok handshakes in a row with $count HSM signatures, workers $(echo $workers_before) then $(echo $(nginx_workers "$outage" | sort))"
        fi
        on_own nginx -c "$outage/nginx.conf" -p "$outage" -s quit
      else
        own_ctl '{"cmd":"start_hsm"}' >/dev/null
        fail "nginx did not start during an outage: $(tail -5 "$outage/nginx.err")"
      fi
    fi

    # An HSM that refuses the key's right to sign: the program fails cleanly.
    own_ctl '{"cmd":"fail","code":281,"count":100,"opcode":24606,"layer":"inner"}' >/dev/null
    rm -f "$work/sig"
    on_own openssl dgst -sha256 -sign "$own/keys/e.pem" -out "$work/sig" "$work/data" \
      >"$work/refused.out" 2>&1
    status=$?
    if [ "$status" -ne 0 ] && [ "$status" -lt 128 ] && [ ! -s "$work/sig" ]; then
      pass
    else
      fail "signing refused by the HSM: status $status: $(tail -3 "$work/refused.out")"
    fi
    own_ctl '{"cmd":"clear_faults"}' >/dev/null

    # A key file whose key is on no HSM: a clear error, no crash.
    handle="$("$sim" key "$own" ec-p256 gone)"
    own_ctl "{\"cmd\":\"remove_key\",\"handle\":$handle}" >/dev/null
    on_own openssl dgst -sha256 -sign "$own/keys/gone.pem" -out "$work/sig" "$work/data" \
      >"$work/gone.out" 2>&1
    status=$?
    if [ "$status" -ne 0 ] && [ "$status" -lt 128 ] && grep -q "could not be bound" "$work/gone.out"; then
      pass
    else
      fail "signing with a key on no HSM: status $status: $(tail -3 "$work/gone.out")"
    fi
    "$sim" stop "$own"
  else
    fail "private cluster did not start"
  fi
fi

# nginx with 4 workers serves HTTPS with an HSM key, survives a reload, and every worker signs.
if command -v nginx >/dev/null && command -v curl >/dev/null; then
  with_module openssl req -new -x509 -key "$keys/p256.pem" -subj "/CN=localhost" -days 1 \
    -out "$work/nginx.crt" 2>/dev/null
  ok="$(serve_with_nginx with_module "$work" "$work/nginx.crt" "$keys/p256.pem")"
  if [ "$ok" = 200 ]; then pass; else fail "nginx served $ok of 200 requests"; fi
fi

# TLS 1.3 clients that offer one key-exchange group only: nginx, whose key is on the HSMs and
# whose key exchange is the software provider's, completes each handshake.
if command -v nginx >/dev/null; then
  groups_dir="$work/groups-nginx"
  mkdir -p "$groups_dir"
  with_module openssl req -new -x509 -key "$keys/rsa2048.pem" -subj "/CN=localhost" -days 1 \
    -out "$work/groups.crt" 2>/dev/null
  # This nginx's default protocols stop at TLS 1.2.
  if start_nginx "$groups_dir" "$work/groups.crt" "$keys/rsa2048.pem" with_module \
    "ssl_protocols TLSv1.2 TLSv1.3;"; then
    for spec in "P-256 prime256v1" "P-384 secp384r1" "X25519 X25519"; do
      set -- $spec
      # The port is bound before start_nginx returns; a worker takes the connection once up.
      if echo Q | stock timeout $((60 * ${KESTRION_SLOWDOWN:-1})) openssl s_client \
        -connect "127.0.0.1:$nginx_port" -tls1_3 -groups "$1" -CAfile "$work/groups.crt" \
        -verify_return_error >"$work/groups.out" 2>&1 &&
        grep -q "^New, TLSv1.3," "$work/groups.out" &&
        grep -q "Server Temp Key: [A-Z]*,* *$2" "$work/groups.out"; then
        pass
      else
        grep -E "error|Temp Key|^New" "$work/groups.out" | tail -5
        fail "TLS 1.3 with nginx and a client offering only $1"
      fi
    done
    with_module nginx -c "$groups_dir/nginx.conf" -p "$groups_dir" -s quit
  else
    fail "nginx did not start: $(tail -5 "$groups_dir/nginx.err")"
  fi
fi

echo "passed: $passed, failed: $failed"
[ "$failed" = 0 ]
