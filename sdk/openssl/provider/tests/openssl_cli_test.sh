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
# shellcheck source=e2e_helpers.sh
. "$(dirname "$0")/e2e_helpers.sh"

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


# Runs `openssl list -providers` with the module from openssl.cnf, a configuration file and a PIN
# (both may be anything), at most 20 seconds: a start that blocks is a failure of its own.
#   list_with CONFIG PIN|--unset-pin  -> $work/out, $work/err, $status
list_with() {
  local config="$1" pin="$2"
  if [ "$pin" = "--unset-pin" ]; then
    env -u KESTRION_PIN OPENSSL_CONF="$work/openssl.cnf" KESTRION_CONFIG_FILENAME="$config" \
      timeout $((20 * ${KESTRION_SLOWDOWN:-1})) openssl list -providers >"$work/out" 2>"$work/err"
  else
    OPENSSL_CONF="$work/openssl.cnf" KESTRION_CONFIG_FILENAME="$config" KESTRION_PIN="$pin" \
      timeout $((20 * ${KESTRION_SLOWDOWN:-1})) openssl list -providers >"$work/out" 2>"$work/err"
  fi
  status=$?
}
# expect_refusal WHAT TEXT...: the start failed promptly and the output holds every TEXT.
expect_refusal() {
  local what="$1" text
  shift
  if [ "$status" -eq 124 ]; then
    fail "$what: the start blocked"
    return
  fi
  if [ "$status" -ge 128 ]; then
    fail "$what: openssl died with status $status"
    return
  fi
  for text in "$@"; do
    if ! grep -qF -- "$text" "$work/err"; then
      cat "$work/err"
      fail "$what: no line with '$text'"
      return
    fi
  done
  passed=$((passed + 1))
}

# Files named by the configuration: only regular files of sane size are read (a FIFO would block
# the start for ever, /dev/zero would fill the memory), and the error names the field and file.
mkfifo "$work/fifo"
list_with "$work/fifo" "user:password"
expect_refusal "FIFO as configuration file" "$work/fifo" "not a regular file"
list_with /dev/zero "user:password"
expect_refusal "/dev/zero as configuration file" "/dev/zero" "not a regular file"
head -c 1100000 /dev/zero | tr '\0' ' ' >"$work/huge.cfg"
list_with "$work/huge.cfg" "user:password"
expect_refusal "oversized configuration file" "$work/huge.cfg" "larger than 1048576 bytes"

if [ -n "$cluster" ]; then
  base="$cluster/kestrion_config.json"
  pin="$(cat "$cluster/pin")"
  user="${pin%%:*}"
  # variant NAME SED-SCRIPT: a copy of the cluster's configuration, changed.
  variant() {
    sed "$2" "$base" >"$work/$1.json"
    echo "$work/$1.json"
  }
  logins_failed() {
    "${KESTRION_HSM_SIM:-kestrion-hsm-sim}" ctl "$cluster" '{"cmd":"status"}' |
      grep -o '"logins_failed":[0-9]*' | cut -d: -f2 | awk '{ s += $1 } END { print s + 0 }'
  }

  # Both orders of the providers on the command line (the module's own TLS and certificate work
  # never depends on what the host's context holds yet).
  for order in "kestrion_openssl_provider default" "default kestrion_openssl_provider"; do
    set -- $order
    OPENSSL_CONF=/dev/null KESTRION_CONFIG_FILENAME="$base" KESTRION_PIN="$pin" \
      timeout $((60 * ${KESTRION_SLOWDOWN:-1})) openssl list -providers -provider-path "$(dirname "$module")" \
      -provider "$1" -provider "$2" >"$work/out" 2>"$work/err"
    status=$?
    if [ "$status" -ne 0 ] || ! awk '/^  kestrion_openssl_provider/ {on=1} on' "$work/out" |
      grep -q "status: active"; then
      cat "$work/out" "$work/err"
      fail "-provider $1 -provider $2: the module is not active (status $status)"
    else
      passed=$((passed + 1))
    fi
  done

  list_with "$(variant hsm_ca_fifo "s|\"hsm_ca_file\": \"[^\"]*\"|\"hsm_ca_file\": \"$work/fifo\"|")" "$pin"
  expect_refusal "FIFO as hsm_ca_file" "hsm_ca_file" "$work/fifo" "not a regular file"
  list_with "$(variant ca_zero "s|\"ca_cert_path\": \"[^\"]*\"|\"ca_cert_path\": \"/dev/zero\"|")" "$pin"
  expect_refusal "/dev/zero as ca_cert_path" "ca_cert_path" "/dev/zero" "not a regular file"
  mkdir "$work/cas"
  cp "$cluster/ca.pem" "$work/cas/"
  mkfifo "$work/cas/zz-fifo.pem"
  list_with "$(variant ca_dir "s|\"ca_cert_path\": \"[^\"]*\"|\"ca_cert_path\": \"$work/cas\"|")" "$pin"
  expect_refusal "FIFO in a ca_cert_path directory" "ca_cert_path" "$work/cas/zz-fifo.pem" \
    "not a regular file"
  list_with "$(variant key_is_cert "s|\"client_key_path\": \"[^\"]*\"|\"client_key_path\": \"$cluster/client.pem\"|")" "$pin"
  expect_refusal "certificate as client key" "client_key_path" "$cluster/client.pem" \
    "no unencrypted PEM private key"
  list_with "$(variant port0 's|"port": [0-9]*|"port": 0|')" "$pin"
  expect_refusal "port 0" "Config key port has invalid value 0"
  list_with "$(variant bad_level 's|"log_level": "[a-z]*"|"log_level": "loud"|')" "$pin"
  expect_refusal "unknown log_level" "The logging section is ignored"

  # The credential is checked before anything goes to an HSM: nothing counts toward lock-out,
  # the variable is named and its value never shown.
  before="$(logins_failed)"
  long="$user:$(head -c 456 /dev/zero | tr '\0' 'p')"
  list_with "$base" --unset-pin
  expect_refusal "unset KESTRION_PIN" "Unable to locate HSM credentials: KESTRION_PIN is not set"
  list_with "$base" "$(printf '%s:\xff\xfe' "$user")"
  expect_refusal "KESTRION_PIN not UTF-8" "KESTRION_PIN is not valid UTF-8"
  list_with "$base" ""
  expect_refusal "empty KESTRION_PIN" "KESTRION_PIN holds no password"
  list_with "$base" "$user:"
  expect_refusal "empty password" "KESTRION_PIN holds no password"
  list_with "$base" "$long"
  expect_refusal "oversized password" "too long (456 bytes; at most 455)"
  if grep -q "pppppppppp" "$work/err"; then fail "the oversized password was printed"; fi
  after="$(logins_failed)"
  if [ "$before" != "$after" ]; then
    fail "refused credentials reached the HSMs ($before -> $after failed logins)"
  else
    passed=$((passed + 1))
  fi

  # Log files: never through a symbolic link planted at the dated name, created 0600 in a
  # directory made 0700, and an unusable file is named with the reason.
  logs="$work/logs"
  file_logging="s|\"log_type\": \"term\"|\"log_type\": \"file\", \"log_file\": \"$logs/provider.log\", \"log_interval\": \"daily\"|"
  mkdir -p "$logs"
  chmod 0755 "$logs"
  ln -s "$work/victim" "$logs/provider.log.$(date -u +%Y-%m-%d)"
  (umask 000 && list_with "$(variant file_log "$file_logging")" "$pin")
  if [ -e "$work/victim" ]; then
    fail "the log writer followed a symbolic link"
  elif ! grep -q "^Log file $logs/provider.log.$(date -u +%Y-%m-%d)" "$work/err" ||
    ! grep -qx "Error writing to log file. Falling back to standard error." "$work/err"; then
    cat "$work/err"
    fail "no line naming the log file that could not be opened"
  else
    passed=$((passed + 1))
  fi
  rm -rf "$logs"
  (umask 000 && list_with "$work/file_log.json" "$pin")
  made="$(stat -c %a "$logs") $(stat -c %a "$logs/provider.log.$(date -u +%Y-%m-%d)")"
  if [ "$made" != "700 600" ]; then
    fail "log directory and file made with modes $made, expected 700 600"
  else
    passed=$((passed + 1))
  fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
