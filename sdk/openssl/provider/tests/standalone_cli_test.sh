#!/usr/bin/env bash
# Standalone mode through the real openssl command line: the module is the only provider
# (`-provider-path DIR -provider kestrion_openssl_provider`, no default provider), and its answers
# are compared with stock OpenSSL's.
#
#   standalone_cli_test.sh MODULE SIM_SCRIPT [CLUSTER_DIR]
#
# HSM key files (PEM and DER, PKCS#8, traditional and encrypted) load into the module's key
# management and sign on the HSMs; writing keys out needs OpenSSL's base provider beside it.
set -uo pipefail
# shellcheck source=tls_helpers.sh
. "$(dirname "$0")/tls_helpers.sh"
module="$1"
sim_script="$2"
cluster="${3:-${KESTRION_SIM_DIR:-}}"
if [ -z "$cluster" ]; then
  echo "no simulated cluster (KESTRION_SIM_DIR): nothing to test"
  exit 0
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
skipped=0
# Every step ends within a limit that only catches a hang, so that a hang is reported as the
# failure of its step; and each part is announced, so that a run ended by CTest's own time limit
# still shows where it was.
limit=$((60 * ${KESTRION_SLOWDOWN:-1}))
part() { echo "standalone: $1 (at $SECONDS s)"; }

# Standalone mode with ephemeral software keys (a TLS server's set-up), logging at error.
sed 's|"cluster_id": "kestrion-sim",|"cluster_id": "kestrion-sim", "options": {"standalone_mode_for_tls": true, "ephemeral_software_keys_for_tls": true},|' \
  "$cluster/kestrion_config.json" >"$work/standalone.json"
grep -q standalone_mode_for_tls "$work/standalone.json" || fail "could not write the standalone configuration"

# Runs openssl with the module alone (plus $also, see the key files below); stdout in $work/out,
# stderr in $work/err, status in $status.
also=()
alone() {
  OPENSSL_CONF=/dev/null KESTRION_CONFIG_FILENAME="$work/standalone.json" \
    KESTRION_PIN="$(cat "$cluster/pin")" timeout $((60 * ${KESTRION_SLOWDOWN:-1})) openssl "$1" \
    -provider-path "$(dirname "$module")" -provider kestrion_openssl_provider "${also[@]}" "${@:2}" \
    >"$work/out" 2>"$work/err"
  status=$?
}
# Stock OpenSSL (default provider only); stdout in $work/expected.
stock() {
  OPENSSL_CONF=/dev/null openssl "$@" >"$work/expected" 2>"$work/stock_err"
}
# same WHAT: the module's output equals stock OpenSSL's.
same() {
  if [ "$status" -ne 0 ]; then
    cat "$work/err"
    fail "$1: status $status"
  elif ! cmp -s "$work/out" "$work/expected"; then
    diff "$work/out" "$work/expected" | head -5
    fail "$1: differs from stock OpenSSL"
  else
    pass
  fi
}
# fails_cleanly WHAT: a refusal with a message, not a crash or a hang.
fails_cleanly() {
  if [ "$status" -eq 0 ]; then
    fail "$1: succeeded"
  elif [ "$status" -ge 124 ]; then
    cat "$work/err"
    fail "$1: openssl ended with status $status"
  else
    pass
  fi
}

# ---- software-only algorithms ------------------------------------------------------------------
part "software-only algorithms"
head -c 100000 /dev/urandom >"$work/data"
for md in sha1 sha224 sha256 sha384 sha512; do
  alone dgst "-$md" -r "$work/data"
  stock dgst "-$md" -r "$work/data"
  same "dgst -$md"
done

alone rand -hex 48
if [ "$status" -ne 0 ] || ! grep -Eq '^[0-9a-f]{96}$' "$work/out"; then
  cat "$work/out" "$work/err"
  fail "rand -hex 48 from the module's generators"
else
  first="$(cat "$work/out")"
  alone rand -hex 48
  if [ "$(cat "$work/out")" = "$first" ]; then fail "two draws gave the same bytes"; else pass; fi
fi

# The TLS 1.2 PRF and the TLS 1.3 key schedule's extract step, as a TLS stack drives them.
prf=(-keylen 48 -kdfopt digest:SHA256 -kdfopt secret:0123456789abcdef -kdfopt seed:handshake TLS1-PRF)
alone kdf "${prf[@]}"
stock kdf "${prf[@]}"
same "kdf TLS1-PRF"
tls13=(-keylen 32 -kdfopt digest:SHA256 -kdfopt mode:EXTRACT_ONLY -kdfopt hexkey:00112233445566778899
  -kdfopt hexsalt:00 -kdfopt prefix:tls13 TLS13-KDF)
alone kdf "${tls13[@]}"
stock kdf "${tls13[@]}"
same "kdf TLS13-KDF"

alone mac -digest SHA384 -macopt hexkey:0b0b0b0b0b0b0b0b0b0b0b0b -in "$work/data" HMAC
stock mac -digest SHA384 -macopt hexkey:0b0b0b0b0b0b0b0b0b0b0b0b -in "$work/data" HMAC
same "mac HMAC"

# AES-128-GCM is offered: the cipher is found through the module (enc refuses AEAD ciphers, so
# only the listing shows it).
alone list -cipher-algorithms
if [ "$status" -ne 0 ] || ! grep -qi "aes-128-gcm.*@ kestrion_openssl_provider" "$work/out"; then
  cat "$work/out" "$work/err"
  fail "AES-128-GCM is not listed for the module"
else
  pass
fi

# OpenSSL asks a key management for its generation parameters with no generation under way
# (`list -verbose`, EVP_KEYMGMT_gen_settable_params): the software provider's list answers, as
# OpenSSL's own, and nothing is logged as a failure.
alone list -key-managers -verbose
ec_gen="$(sed -n '/Name: Kestrion EC keymgmt/,/Name:/p' "$work/out" |
  sed -n '/settable key generation parameters/,/^    [a-z]/p')"
if [ "$status" -ne 0 ] || ! grep -q "group: UTF8" <<<"$ec_gen" || grep -q " ERROR " "$work/err"; then
  grep -A12 "Kestrion EC keymgmt" "$work/out" | head -14
  grep " ERROR " "$work/err" | head -3
  fail "list -key-managers -verbose: generation parameters of the module's EC key management"
else
  pass
fi

# ---- the file store and the decoders ----------------------------------------------------------
part "the file store and the decoders"
# A certificate passes through the store as data: no key management involved.
alone storeutl -certs "$cluster/ca.pem"
if [ "$status" -ne 0 ] || ! grep -q "Certificate" "$work/out" || ! grep -q "BEGIN CERTIFICATE" "$work/out"; then
  cat "$work/out" "$work/err"
  fail "storeutl of a certificate file"
else
  pass
fi

printf -- '-----BEGIN PRIVATE KEY-----\nMIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEA\n-----END PRIVATE KEY-----\n' >"$work/corrupt.pem"
alone pkey -in "$work/corrupt.pem" -pubout
fails_cleanly "pkey of a corrupt key file"
head -c 300 /dev/urandom >"$work/garbage.der"
alone storeutl "$work/garbage.der"
# storeutl's status varies with the bytes (stock OpenSSL's alike) and is now and then 0: nothing
# found and no crash is the outcome to check.
if [ "$status" -ge 124 ] || ! grep -q "Total found: 0" "$work/out"; then
  cat "$work/out" "$work/err"
  fail "storeutl of a file of random bytes: status $status"
else
  pass
fi

# ---- HSM key files ---------------------------------------------------------------------------
part "HSM key files"
# The module offers no encoders: a deployment that writes keys out (pkey -pubout, storeutl) loads
# OpenSSL's base provider beside it, which holds encoders, decoders and a file store but no
# cryptography. Decoding stays open to both; the key always lands in the module's key management.
also=(-provider base)
keys="$cluster/keys"
# key_forms NAME: NAME.pem (PKCS#8 PEM) plus DER, traditional and encrypted forms, made with
# stock OpenSSL.
key_forms() {
  local k="$keys/$1"
  OPENSSL_CONF=/dev/null openssl pkey -in "$k.pem" -outform DER -out "$work/$1.der"
  OPENSSL_CONF=/dev/null openssl pkey -in "$k.pem" -traditional -out "$work/$1.trad.pem" 2>/dev/null
  OPENSSL_CONF=/dev/null openssl pkey -in "$k.pem" -traditional -outform DER \
    -out "$work/$1.trad.der" 2>/dev/null
  OPENSSL_CONF=/dev/null openssl pkcs8 -topk8 -v2 aes-256-cbc -in "$k.pem" \
    -passout pass:correct-horse -out "$work/$1.enc.pem"
}

for spec in "rsa2048 standalone-rsa" "rsapss2048 standalone-pss" "ec-p256 standalone-ec" \
  "ed25519 standalone-ed"; do
  set -- $spec
  type="$1"
  name="$2"
  KESTRION_HSM_SIM="${KESTRION_HSM_SIM:-kestrion-hsm-sim}" "$sim_script" key "$cluster" "$type" "$name" \
    >/dev/null || fail "sim-cluster.sh key $type"
  key_forms "$name"
  forms=("$keys/$name.pem" "$work/$name.der")
  # Traditional forms exist for RSA and EC only.
  [ -s "$work/$name.trad.pem" ] && [ "$type" != "rsapss2048" ] && [ "$type" != "ed25519" ] &&
    forms+=("$work/$name.trad.pem" "$work/$name.trad.der")
  for file in "${forms[@]}"; do
    alone pkey -in "$file" -pubout
    if [ "$status" -ne 0 ] || ! cmp -s "$work/out" "$keys/$name.pub.pem"; then
      cat "$work/err"
      fail "pkey -pubout of $file"
    else
      pass
    fi
  done
  alone storeutl -noout -keys "$keys/$name.pem"
  if [ "$status" -ne 0 ] || ! grep -q "Total found: 1" "$work/out"; then
    cat "$work/out" "$work/err"
    fail "storeutl of $name.pem"
  else
    pass
  fi
  # The private half of an HSM key is never exported: writing it out is refused.
  alone pkey -in "$keys/$name.pem"
  fails_cleanly "pkey writing the private key of $name"
  alone pkey -in "$work/$name.enc.pem" -passin pass:correct-horse -pubout
  if [ "$status" -ne 0 ] || ! cmp -s "$work/out" "$keys/$name.pub.pem"; then
    cat "$work/err"
    fail "pkey of the encrypted PKCS#8 form of $name"
  else
    pass
  fi
  alone pkey -in "$work/$name.enc.pem" -passin pass:wrong-horse -pubout
  fails_cleanly "pkey of $name with a wrong passphrase"

  # The loaded key signs on the HSM; stock OpenSSL verifies with the public key. Ed25519 signs
  # the message itself, in one shot.
  if [ "$type" = "ed25519" ]; then
    head -c 3000 "$work/data" >"$work/message"
    alone pkeyutl -sign -rawin -inkey "$keys/$name.pem" -in "$work/message" -out "$work/$name.sig"
    verify=(pkeyutl -verify -rawin -pubin -inkey "$keys/$name.pub.pem" -in "$work/message"
      -sigfile "$work/$name.sig")
  else
    sigopt=()
    [ "$type" = "rsapss2048" ] && sigopt=(-sigopt rsa_padding_mode:pss)
    alone dgst -sha256 -sign "$keys/$name.pem" "${sigopt[@]}" -out "$work/$name.sig" "$work/data"
    verify=(dgst -sha256 -verify "$keys/$name.pub.pem" "${sigopt[@]}" -signature "$work/$name.sig"
      "$work/data")
  fi
  if [ "$status" -ne 0 ]; then
    cat "$work/err"
    fail "signing with $name"
  elif ! OPENSSL_CONF=/dev/null openssl "${verify[@]}" >/dev/null; then
    fail "the signature made with $name does not verify"
  else
    pass
  fi
done

# A certificate of an Ed25519 HSM key, made with the module alone.
alone req -new -x509 -key "$keys/standalone-ed.pem" -subj /CN=ed25519 -days 1 -out "$work/ed.crt"
if [ "$status" -ne 0 ] || ! OPENSSL_CONF=/dev/null openssl verify -CAfile "$work/ed.crt" \
  "$work/ed.crt" >/dev/null; then
  cat "$work/err"
  fail "req -new -x509 with an Ed25519 HSM key in standalone mode"
else
  pass
fi


# ---- a bound key's stand-in private number never reaches a software operation ----------------
part "stand-in private numbers"
also=()
echo "not a secret" >"$work/message"
OPENSSL_CONF=/dev/null openssl pkeyutl -encrypt -pubin -inkey "$keys/standalone-rsa.pub.pem" \
  -in "$work/message" -out "$work/message.enc"
alone pkeyutl -decrypt -inkey "$keys/standalone-rsa.pem" -in "$work/message.enc"
fails_cleanly "RSA decryption with an HSM key"
OPENSSL_CONF=/dev/null openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 \
  -out "$work/peer.pem" 2>/dev/null
OPENSSL_CONF=/dev/null openssl pkey -in "$work/peer.pem" -pubout -out "$work/peer.pub.pem"
alone pkeyutl -derive -inkey "$keys/standalone-ec.pem" -peerkey "$work/peer.pub.pem"
fails_cleanly "ECDH with an HSM key"

# Without ephemeral software keys no key-exchange key is generated in software, while HSM key
# files still sign.
sed 's|, "ephemeral_software_keys_for_tls": true||' "$work/standalone.json" >"$work/no-ephemeral.json"
without_ephemeral() {
  OPENSSL_CONF=/dev/null KESTRION_CONFIG_FILENAME="$work/no-ephemeral.json" \
    KESTRION_PIN="$(cat "$cluster/pin")" timeout $((60 * ${KESTRION_SLOWDOWN:-1})) openssl "$1" \
    -provider-path "$(dirname "$module")" -provider kestrion_openssl_provider "${@:2}" \
    >"$work/out" 2>"$work/err"
  status=$?
}
without_ephemeral genpkey -algorithm X25519
fails_cleanly "X25519 key generation without ephemeral software keys"
rm -f "$work/no-ephemeral.sig"
without_ephemeral dgst -sha256 -sign "$keys/standalone-ec.pem" -out "$work/no-ephemeral.sig" "$work/data"
if [ "$status" -ne 0 ] || ! OPENSSL_CONF=/dev/null openssl dgst -sha256 -verify \
  "$keys/standalone-ec.pub.pem" -signature "$work/no-ephemeral.sig" "$work/data" >/dev/null; then
  cat "$work/err" | grep -v does_selection | tail -5
  fail "signing with an HSM key file without ephemeral software keys"
else
  pass
fi

# ---- TLS with the module as the only provider on both ends -------------------------------------
part "TLS"
# Session tickets are sealed with AES-256-CBC, which standalone mode does not offer: servers run
# without them.
server_pid=
stop_server() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  server_pid=
}
trap 'stop_server; rm -rf "$work"' EXIT
# start_server KEY ACCEPTS ARGS...: s_server in standalone mode with the HSM key KEY.
start_server() {
  local key="$1" accepts="$2"
  shift 2
  OPENSSL_CONF=/dev/null KESTRION_CONFIG_FILENAME="$work/standalone.json" \
    KESTRION_PIN="$(cat "$cluster/pin")" openssl s_server \
    -provider-path "$(dirname "$module")" -provider kestrion_openssl_provider \
    -accept 127.0.0.1:0 -cert "$keys/$key.crt" -key "$keys/$key.pem" -no_ticket \
    -naccept "$accepts" -quiet "$@" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  port="$(server_port "$server_pid")"
}
# handshake N ARGS...: s_client in standalone mode, verifying the server with the cluster's CA;
# stdout in $work/client.N.
handshake() {
  local n="$1"
  shift
  echo Q | OPENSSL_CONF=/dev/null KESTRION_CONFIG_FILENAME="$work/standalone.json" \
    KESTRION_PIN="$(cat "$cluster/pin")" timeout $((60 * ${KESTRION_SLOWDOWN:-1})) openssl s_client \
    -provider-path "$(dirname "$module")" -provider kestrion_openssl_provider \
    -connect "127.0.0.1:$port" -CAfile "$cluster/ca.pem" -verify_return_error "$@" \
    >"$work/client.$n" 2>&1
}
# tls WHAT KEY PROTOCOL ARGS...
tls() {
  local what="$1" key="$2" protocol="$3"
  shift 3
  if ! start_server "$key" 1 "$protocol" "$@"; then
    cat "$work/server.err"
    fail "$what: s_server did not listen"
  elif ! handshake 0 "$protocol" "$@" || ! grep -q "Verify return code: 0 (ok)" "$work/client.0" ||
    ! grep -q "^New, TLSv1\.${protocol#-tls1_}," "$work/client.0"; then
    cat "$work/client.0" "$work/server.err" | grep -v does_selection | tail -20
    fail "$what"
  else
    # s_server ends by itself after its one handshake, its log written out.
    for _ in $(seq 1 $((600 * ${KESTRION_SLOWDOWN:-1}))); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    stop_server
    # Logged at "error": a handshake that succeeds logs no ERROR line on either end (the
    # decoders' and stores' everyday "not mine" answers are no failures).
    if grep -h " ERROR " "$work/server.err" "$work/client.0" | grep -q .; then
      grep -h " ERROR " "$work/server.err" "$work/client.0" | sort | uniq -c | sort -rn | head -5
      fail "$what: the handshake logged ERROR lines"
    else
      pass
    fi
  fi
  stop_server
}
tls "TLS 1.3 with an HSM RSA key" standalone-rsa -tls1_3
tls "TLS 1.3 with an HSM EC key" standalone-ec -tls1_3
tls "TLS 1.2 ECDHE-RSA with an HSM key" standalone-rsa -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256
tls "TLS 1.2 ECDHE-ECDSA with an HSM key" standalone-ec -tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256
# DHE makes its DH key through the module's DH key management and exchange on both ends; OpenSSL
# asks that key management about the new key before it has key data.
tls "TLS 1.2 DHE-RSA with an HSM key" standalone-rsa -tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256

# 16 clients at once against one server: every handshake completes.
if start_server standalone-ec 16 -tls1_3; then
  clients=()
  for n in $(seq 1 16); do
    handshake "$n" -tls1_3 &
    clients+=($!)
  done
  ok=0
  for n in $(seq 1 16); do
    wait "${clients[$((n - 1))]}" && grep -q "Verify return code: 0 (ok)" "$work/client.$n" &&
      ok=$((ok + 1))
  done
  if [ "$ok" -eq 16 ]; then
    pass
  else
    tail -20 "$work/server.err"
    fail "$ok of 16 parallel handshakes completed"
  fi
else
  cat "$work/server.err"
  fail "s_server for parallel handshakes did not listen"
fi
stop_server

# nginx whose openssl.cnf activates this module alone.
if command -v nginx >/dev/null && command -v curl >/dev/null; then
  cat >"$work/openssl.cnf" <<CNF
openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
kestrion = kestrion_sect
[kestrion_sect]
module = $module
activate = 1
CNF
  standalone_env() {
    OPENSSL_CONF="$work/openssl.cnf" KESTRION_CONFIG_FILENAME="$work/standalone.json" \
      KESTRION_PIN="$(cat "$cluster/pin")" timeout "$limit" "$@"
  }
  with_nginx() { standalone_env nginx -c "$work/nginx.conf" -p "$work" "$@"; }
  if start_nginx "$work" "$keys/standalone-rsa.crt" "$keys/standalone-rsa.pem" standalone_env \
    "ssl_session_tickets off;"; then
    nport="$nginx_port"
    for _ in $(seq 1 $((600 * ${KESTRION_SLOWDOWN:-1}))); do
      curl -s --max-time "$limit" --cacert "$cluster/ca.pem" \
        --resolve "localhost:$nport:127.0.0.1" "https://localhost:$nport/" | grep -q ok && break
      sleep 0.1
    done
    ok=0
    for _ in $(seq 1 50); do
      curl -s --max-time "$limit" --cacert "$cluster/ca.pem" \
        --resolve "localhost:$nport:127.0.0.1" "https://localhost:$nport/" | grep -q ok &&
        ok=$((ok + 1))
    done
    # And a client in standalone mode too.
    echo Q | OPENSSL_CONF="$work/openssl.cnf" KESTRION_CONFIG_FILENAME="$work/standalone.json" \
      KESTRION_PIN="$(cat "$cluster/pin")" timeout $((60 * ${KESTRION_SLOWDOWN:-1})) openssl s_client \
      -connect "127.0.0.1:$nport" -CAfile "$cluster/ca.pem" -verify_return_error \
      >"$work/nginx-client" 2>&1 && grep -q "Verify return code: 0 (ok)" "$work/nginx-client" &&
      ok=$((ok + 1))
    if [ "$ok" = 51 ]; then
      pass
    else
      tail -20 "$work/nginx.err" "$work/nginx-logs/error.log"
      fail "nginx in standalone mode served $ok of 51 requests"
    fi
    with_nginx -s quit
  else
    fail "nginx did not start in standalone mode: $(grep -v does_selection "$work/nginx.err" | tail -5)"
  fi
fi

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
