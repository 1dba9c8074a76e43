#!/usr/bin/env bash
# The real openssl command line with an openssl.cnf that loads the module.
#
#   openssl_cli_test.sh MODULE [CLUSTER_DIR]
#
# Without CLUSTER_DIR (or KESTRION_SIM_DIR) only the cases that need no cluster run.
set -uo pipefail
module="$1"
cluster="${2:-${KESTRION_SIM_DIR:-}}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
fail() {
  echo "FAIL: $*"
  failed=$((failed + 1))
}

cat >"$work/openssl.cnf" <<CNF
openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
default = default_sect
kestrion = kestrion_sect
[default_sect]
activate = 1
[kestrion_sect]
module = $module
activate = 1
CNF

# The lines of the kestrion entry in `openssl list -providers -verbose`.
kestrion_entry() {
  awk '/^  [^ ]/ { inside = ($1 == "kestrion") } inside' "$1"
}

# The module exports its entry point and the dispatch functions named for it, nothing else.
unexpected="$(nm -D --defined-only "$module" | awk '{print $NF}' |
  grep -Ev '^(OSSL_provider_init|kestrion_(provider|rsa_pss_keymgmt|rsa_signature|ecdsa_signature)_[a-z_]+)$')"
if [ -n "$unexpected" ]; then
  fail "the module exports more than its entry points:"
  echo "$unexpected" | head -20
else
  passed=$((passed + 1))
fi

# A load that cannot succeed (no configuration file) is reported clearly, and openssl itself
# does not crash.
OPENSSL_CONF="$work/openssl.cnf" KESTRION_CONFIG_FILENAME="$work/missing.cfg" \
  openssl list -providers -verbose >"$work/out" 2>"$work/err"
status=$?
if [ "$status" -ge 128 ]; then
  fail "openssl died with status $status without a configuration"
elif ! grep -q "missing.cfg" "$work/err"; then
  cat "$work/err"
  fail "no line naming the missing configuration file"
elif kestrion_entry "$work/out" | grep -q "status: active"; then
  fail "the provider claims to be active without a configuration"
else
  passed=$((passed + 1))
fi

if [ -n "$cluster" ]; then
  # Against the simulated cluster: connected, logged in, and listed as active with its own
  # name, version and build information. The PIN goes through the environment only.
  OPENSSL_CONF="$work/openssl.cnf" KESTRION_CONFIG_FILENAME="$cluster/kestrion_config.json" \
    KESTRION_PIN="$(cat "$cluster/pin")" openssl list -providers -verbose >"$work/out" 2>"$work/err"
  status=$?
  kestrion_entry "$work/out" >"$work/entry"
  if [ "$status" -ne 0 ]; then
    cat "$work/out" "$work/err"
    fail "openssl list -providers failed with status $status against the cluster"
  elif ! grep -q "status: active" "$work/entry" ||
    ! grep -q "name: QELVO Kestrion OpenSSL Provider" "$work/entry" ||
    ! grep -q "version: 5.17.0" "$work/entry" ||
    ! grep -q "build info: QELVO Kestrion OpenSSL Provider 5.17.0" "$work/entry"; then
    cat "$work/out" "$work/err"
    fail "the provider is not listed as active with its name, version and build information"
  elif grep -q "$(cut -d: -f2- "$cluster/pin")" "$work/out" "$work/err"; then
    fail "the password was printed"
  else
    passed=$((passed + 1))
  fi

  # With the module preferred, software keys still sign and verify: the module's key management
  # refuses to take them (no HSM key), and OpenSSL's own provider serves them.
  sed 's/^providers = provider_sect$/providers = provider_sect\nalg_section = algorithm_sect/' \
    "$work/openssl.cnf" >"$work/preferred.cnf"
  printf '[algorithm_sect]\ndefault_properties = ?provider=zirazevuriz_averezo_zuvidiva\n' \
    >>"$work/preferred.cnf"
  head -c 4096 /dev/urandom >"$work/data"
  for algorithm in "RSA -pkeyopt rsa_keygen_bits:2048" "EC -pkeyopt ec_paramgen_curve:P-256"; do
    # shellcheck disable=SC2086
    OPENSSL_CONF=/dev/null openssl genpkey -algorithm $algorithm -out "$work/software.pem" 2>/dev/null
    OPENSSL_CONF=/dev/null openssl pkey -in "$work/software.pem" -pubout -out "$work/software.pub"
    if OPENSSL_CONF="$work/preferred.cnf" KESTRION_CONFIG_FILENAME="$cluster/kestrion_config.json" \
        KESTRION_PIN="$(cat "$cluster/pin")" openssl dgst -sha256 -sign "$work/software.pem" \
        -out "$work/sig" "$work/data" 2>"$work/err" &&
      OPENSSL_CONF=/dev/null openssl dgst -sha256 -verify "$work/software.pub" \
        -signature "$work/sig" "$work/data" >/dev/null; then
      passed=$((passed + 1))
    else
      cat "$work/err"
      fail "a software ${algorithm%% *} key did not sign with the module preferred"
    fi
  done
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
