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
module="$1"
sim_script="$2"
cluster="${3:-${KESTRION_SIM_DIR:-}}"
if [ -z "$cluster" ]; then
  echo "no simulated cluster (KESTRION_SIM_DIR): nothing to test"
  exit 0
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
skipped=0
fail() {
  echo "FAIL: $*"
  failed=$((failed + 1))
}
pass() { passed=$((passed + 1)); }

# Standalone mode with ephemeral software keys (a TLS server's set-up), logging at error.
sed 's|"cluster_id": "kestrion-sim",|"cluster_id": "kestrion-sim", "options": {"standalone_mode_for_tls": true, "ephemeral_software_keys_for_tls": true},|' \
  "$cluster/kestrion_config.json" >"$work/standalone.json"
grep -q standalone_mode_for_tls "$work/standalone.json" || fail "could not write the standalone configuration"

# Runs openssl with the module alone (plus $also, see the key files below); stdout in $work/out,
# stderr in $work/err, status in $status.
also=()
alone() {
  OPENSSL_CONF=/dev/null KESTRION_CONFIG_FILENAME="$work/standalone.json" \
    KESTRION_PIN="$(cat "$cluster/pin")" timeout 60 openssl "$1" \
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

# ---- the file store and the decoders ----------------------------------------------------------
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
fails_cleanly "storeutl of a file of random bytes"

# ---- HSM key files ---------------------------------------------------------------------------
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
    [ "$type" = "ed25519" ] && continue
    alone pkey -in "$file" -pubout
    if [ "$status" -ne 0 ] || ! cmp -s "$work/out" "$keys/$name.pub.pem"; then
      cat "$work/err"
      fail "pkey -pubout of $file"
    else
      pass
    fi
  done
  if [ "$type" = "ed25519" ]; then
    # Standalone mode offers no Ed25519 key management or signature: the key cannot sign, and
    # nothing signs with its stand-in private number either.
    alone dgst -sha256 -sign "$keys/$name.pem" -out "$work/$name.sig" "$work/data"
    if [ "$status" -eq 0 ] && [ -s "$work/$name.sig" ]; then fail "an Ed25519 key file signed"; else pass; fi
    continue
  fi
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

  # The loaded key signs on the HSM; stock OpenSSL verifies with the public key.
  sigopt=()
  [ "$type" = "rsapss2048" ] && sigopt=(-sigopt rsa_padding_mode:pss)
  alone dgst -sha256 -sign "$keys/$name.pem" "${sigopt[@]}" -out "$work/$name.sig" "$work/data"
  if [ "$status" -ne 0 ]; then
    cat "$work/err"
    fail "dgst -sign with $name"
  elif ! OPENSSL_CONF=/dev/null openssl dgst -sha256 -verify "$keys/$name.pub.pem" "${sigopt[@]}" \
    -signature "$work/$name.sig" "$work/data" >/dev/null; then
    fail "the signature made with $name does not verify"
  else
    pass
  fi
done

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
