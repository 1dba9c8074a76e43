#!/usr/bin/env bash
# The real openssl command line with an openssl.cnf that loads the module: a load that cannot
# succeed (no configuration file) is reported clearly and openssl itself does not crash.
set -uo pipefail
module="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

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

OPENSSL_CONF="$work/openssl.cnf" KESTRION_CONFIG_FILENAME="$work/missing.cfg" \
  openssl list -providers -verbose >"$work/out" 2>"$work/err"
status=$?
cat "$work/out" "$work/err"
if [ "$status" -ge 128 ]; then
  echo "FAIL: openssl died with status $status"
  exit 1
fi
if ! grep -q "missing.cfg" "$work/err"; then
  echo "FAIL: no line naming the missing configuration file"
  exit 1
fi
if grep -q "kestrion" "$work/out" && grep -A3 "kestrion" "$work/out" | grep -q "status: active"; then
  echo "FAIL: the provider claims to be active without a configuration"
  exit 1
fi
echo "1 passed, 0 failed"
