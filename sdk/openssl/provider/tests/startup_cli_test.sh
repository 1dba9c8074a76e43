#!/usr/bin/env bash
# The openssl command line with HSM key files when the module cannot reach the HSMs or is set up
# wrongly, and with key files whose key reference is damaged: every signature fails with the
# module's reason, and none is ever made by the software provider in the module's place.
#
#   startup_cli_test.sh MODULE SIM_SCRIPT
#
# Runs on a private simulated cluster (its HSMs are stopped here).
set -uo pipefail
module="$1"
sim="$2"
# shellcheck source=tls_helpers.sh
. "$(dirname "$0")/tls_helpers.sh"
work="$(mktemp -d)"
own="$work/cluster"
cleanup() {
  [ -f "$work/nginx/nginx.pid" ] && kill -QUIT "$(cat "$work/nginx/nginx.pid")" 2>/dev/null
  [ -d "$own" ] && "$sim" stop "$own" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

"$sim" start 3 "$own" >/dev/null || { echo "FAIL: no simulated cluster"; exit 1; }
"$sim" openssl-cnf "$module" "$work/openssl.cnf"
keys="$own/keys"
for spec in "ec-p256 ec" "rsa2048 rsa" "ed25519 ed"; do
  # shellcheck disable=SC2086
  "$sim" key "$own" $spec >/dev/null || fail "sim-cluster.sh key $spec"
done
head -c 4096 /dev/urandom >"$work/data"
pin="$(cat "$own/pin")"
config="$own/kestrion_config.json"

# Signs with each key file (openssl dgst for EC and RSA, pkeyutl for Ed25519) in the environment
# given, expecting a failure whose output names `reason` and no signature written.
refused() { # WHAT REASON ENV...
  local what="$1" reason="$2"
  shift 2
  for name in ec rsa ed; do
    rm -f "$work/sig"
    if [ "$name" = ed ]; then
      env "$@" OPENSSL_CONF="$work/openssl.cnf" openssl pkeyutl -sign -rawin \
        -inkey "$keys/$name.pem" -in "$work/data" -out "$work/sig" >"$work/out" 2>&1
    else
      env "$@" OPENSSL_CONF="$work/openssl.cnf" openssl dgst -sha256 -sign "$keys/$name.pem" \
        -out "$work/sig" "$work/data" >"$work/out" 2>&1
    fi
    local status=$?
    if [ "$status" -eq 0 ]; then
      fail "$what: $name signed (status 0)"
    elif [ "$status" -ge 128 ]; then
      fail "$what: openssl died with status $status for $name"
    elif [ -s "$work/sig" ]; then
      fail "$what: $name wrote a signature"
    elif ! grep -q "$reason" "$work/out"; then
      sed -n 1,40p "$work/out"
      fail "$what: $name failed without the module's reason ($reason)"
    else
      pass
    fi
  done
}

# A configuration the module cannot use, and a PIN it cannot log in with.
python3 - "$config" "$work/unknown_type.json" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
config["clusters"][0]["type"] = "no-such-cluster"
json.dump(config, open(sys.argv[2], "w"))
PY
refused "missing PIN" "KESTRION_PIN is not set" -u KESTRION_PIN KESTRION_CONFIG_FILENAME="$config"
refused "wrong PIN" "Failed to login" KESTRION_CONFIG_FILENAME="$config" \
  KESTRION_PIN="${pin%%:*}:not-the-password"
refused "unusable configuration" "Unknown cluster type" \
  KESTRION_CONFIG_FILENAME="$work/unknown_type.json" KESTRION_PIN="$pin"
refused "missing configuration" "missing.json" KESTRION_CONFIG_FILENAME="$work/missing.json" \
  KESTRION_PIN="$pin"

# Set-up faults that no later attempt heals: refused at once as a failed start whose log line names
# the cause, never waited for as HSMs that are not there yet.
python3 - "$config" "$work/all_disabled.json" "$work/default_ca.json" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
disabled = json.loads(json.dumps(config))
for server in disabled["clusters"][0]["cluster"]["servers"]:
    server["enable"] = False
json.dump(disabled, open(sys.argv[2], "w"))
# No CA file of its own: the links use the installation's default one, missing here.
default_ca = json.loads(json.dumps(config))
del default_ca["clusters"][0]["cluster"]["ca_cert_path"]
json.dump(default_ca, open(sys.argv[3], "w"))
PY
mkdir -p "$work/no-default-credentials"
for case in "every server disabled|$work/all_disabled.json|Need at least 1 HSMs, but 0 HSMs provided" \
  "missing default CA file|$work/default_ca.json|Could not read config-referenced file at location: $work/no-default-credentials/"; do
  IFS="|" read -r what file cause <<<"$case"
  refused "$what" "could not start: $cause" KESTRION_CONFIG_FILENAME="$file" KESTRION_PIN="$pin" \
    KESTRION_DEFAULT_CREDENTIALS_DIR="$work/no-default-credentials"
  if grep -q "Failed to initialize provider: $cause" "$work/out"; then
    pass
  else
    sed -n 1,20p "$work/out"
    fail "$what: no log line naming the cause of the failed start"
  fi
done

# Damaged key references: the pattern is there, the reference does not parse (its first pattern
# is broken). Refused like a key that cannot be bound, with the cluster up.
for name in ec rsa ed; do
  OPENSSL_CONF=/dev/null openssl pkey -in "$keys/$name.pem" -outform DER -out "$work/$name.der"
  python3 - "$work/$name.der" "$work/damaged-$name.der" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
pattern = bytes([0xEA, 0xFC, 0xFC, 0xEE])
at = data.index(pattern)
open(sys.argv[2], "wb").write(data[:at] + b"\xEB" + data[at + 1:])
PY
  OPENSSL_CONF=/dev/null openssl pkey -inform DER -in "$work/damaged-$name.der" \
    -out "$work/damaged-$name.pem" || fail "re-encoding the damaged $name key"
done
keys_backup="$keys"
keys="$work/damaged-keys"
mkdir -p "$keys"
for name in ec rsa ed; do cp "$work/damaged-$name.pem" "$keys/$name.pem"; done
refused "damaged key reference" "damaged key reference" KESTRION_CONFIG_FILENAME="$config" \
  KESTRION_PIN="$pin"
keys="$keys_backup"

# nginx started with a mistyped PIN: its master's start is refused, and the master and its four
# workers keep that refusal across the forks instead of logging in again with it, so one start
# does not lock the user out of the HSMs (they lock it after five refused logins).
if command -v nginx >/dev/null && command -v curl >/dev/null; then
  wrong_pin() {
    env KESTRION_PIN="${pin%%:*}:not-the-password" KESTRION_CONFIG_FILENAME="$config" \
      OPENSSL_CONF="$work/openssl.cnf" "$@"
  }
  OPENSSL_CONF=/dev/null openssl req -x509 -key "$keys/ec.pem" -subj /CN=localhost -days 1 \
    -out "$work/ec.crt" 2>/dev/null
  if start_nginx "$work/nginx" "$work/ec.crt" "$keys/ec.pem" wrong_pin; then
    master="$(cat "$work/nginx/nginx.pid")"
    for _ in $(seq 1 $((600 * ${KESTRION_SLOWDOWN:-1}))); do
      [ "$(nginx_workers "$work/nginx" | wc -l)" = 4 ] && break
      sleep 0.1
    done
    answer="$(curl -sk --max-time 30 "https://127.0.0.1:$nginx_port/")"
    # A signal, not `nginx -s quit`, which would load the module and log in once more.
    kill -QUIT "$master"
    for _ in $(seq 1 $((600 * ${KESTRION_SLOWDOWN:-1}))); do
      kill -0 "$master" 2>/dev/null || break
      sleep 0.1
    done
    if [ -n "$answer" ]; then
      fail "nginx with a mistyped PIN answered: $answer"
    elif ! grep -q "could not start: Failed to login" "$work/nginx/nginx-logs/error.log"; then
      tail -5 "$work/nginx/nginx-logs/error.log"
      fail "nginx with a mistyped PIN: its workers did not log why they refuse the key"
    else
      pass
    fi
    rm -f "$work/sig"
    if KESTRION_CONFIG_FILENAME="$config" KESTRION_PIN="$pin" OPENSSL_CONF="$work/openssl.cnf" \
      openssl dgst -sha256 -sign "$keys/ec.pem" -out "$work/sig" "$work/data" >"$work/out" 2>&1 &&
      [ -s "$work/sig" ]; then
      pass
    else
      grep -o "could not start: .*" "$work/out" | head -1
      fail "the right PIN no longer logs in after nginx started with a mistyped one"
    fi
  else
    fail "nginx did not start with a mistyped PIN: $(tail -3 "$work/nginx/nginx.err")"
  fi
fi

# Logged at "error", a run without a failure logs no ERROR line: the decoders' and the key
# managements' everyday "not mine" answers (standalone mode, where every decoder of a key file is
# the module's) are no failures. An unknown configuration key is named in a WARN line.
sed 's|"cluster_id": "kestrion-sim",|"cluster_id": "kestrion-sim", "options": {"standalone_mode_for_tls": true, "ephemeral_software_keys_for_tls": true, "no_such_option": 1},|' \
  "$config" >"$work/standalone.json"
for name in ec rsa; do
  KESTRION_CONFIG_FILENAME="$work/standalone.json" KESTRION_PIN="$pin" OPENSSL_CONF=/dev/null \
    openssl dgst -sha256 -sign "$keys/$name.pem" -provider-path "$(dirname "$module")" \
    -provider kestrion_openssl_provider -out "$work/sig" "$work/data" >"$work/out" 2>&1
  status=$?
  if [ "$status" -ne 0 ] || [ ! -s "$work/sig" ]; then
    sed -n 1,20p "$work/out"
    fail "standalone dgst -sign with $name: status $status"
  elif grep -q " ERROR " "$work/out"; then
    grep " ERROR " "$work/out" | sort | uniq -c | sort -rn | head -10
    fail "standalone dgst -sign with $name logged $(grep -c " ERROR " "$work/out") ERROR lines"
  else
    pass
  fi
done
sed 's|"log_level": "error"|"log_level": "warn"|' "$work/standalone.json" >"$work/standalone_warn.json"
KESTRION_CONFIG_FILENAME="$work/standalone_warn.json" KESTRION_PIN="$pin" OPENSSL_CONF=/dev/null \
  openssl list -providers -provider-path "$(dirname "$module")" \
  -provider kestrion_openssl_provider >"$work/out" 2>&1
if grep " WARN " "$work/out" | grep -q "no_such_option"; then
  pass
else
  sed -n 1,20p "$work/out"
  fail "no WARN line naming the unknown configuration key"
fi

# Every HSM stopped: the module still loads, refuses the key files with its start-up reason.
"$sim" ctl "$own" '{"cmd":"stop_hsm"}' >/dev/null || fail "stopping the HSMs"
refused "all HSMs stopped" "no HSM access" KESTRION_CONFIG_FILENAME="$config" KESTRION_PIN="$pin"
# A software key is not the module's: it signs as without the module, outage or not.
OPENSSL_CONF=/dev/null openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 \
  -out "$work/software.pem" 2>/dev/null
if KESTRION_CONFIG_FILENAME="$config" KESTRION_PIN="$pin" OPENSSL_CONF="$work/openssl.cnf" \
  openssl dgst -sha256 -sign "$work/software.pem" -out "$work/sig" "$work/data" 2>"$work/out" &&
  OPENSSL_CONF=/dev/null openssl dgst -sha256 -prverify "$work/software.pem" \
    -signature "$work/sig" "$work/data" >/dev/null; then
  pass
else
  cat "$work/out"
  fail "a software key during the outage"
fi

echo "passed: $passed, failed: $failed"
[ "$failed" -eq 0 ]
