#!/usr/bin/env bash
# `cmake --install` puts the module, the tool with its flavour names and logharvest under one
# prefix; each installed flavour name still runs as its flavour.
#
#   install_test.sh BUILD_DIR PREFIX
set -uo pipefail
build="$1"
prefix="$2"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

DESTDIR="$stage" cmake --install "$build" >"$stage/install.log" 2>&1 || {
  cat "$stage/install.log"
  fail "cmake --install failed"
}
root="$stage$prefix"
for file in lib/kestrion_openssl_provider.so bin/setwright-openssl-provider bin/logharvest; do
  [ -f "$root/$file" ] || fail "$prefix/$file is not installed"
done
tool_inode="$(stat -c %i "$root/bin/setwright-openssl-provider")"
for flavour in pkcs11 cli jce ksp dyn; do
  name="setwright-$flavour"
  [ -f "$root/bin/$name" ] || fail "$name is not installed"
  [ "$(stat -c %i "$root/bin/$name")" = "$tool_inode" ] || echo "note: $name is a copy"
done

# The installed names keep their flavours: pkcs11 writes the general template, the provider
# flavour its own.
"$root/bin/setwright-pkcs11" -p "$stage/p.cfg" --log-level info || fail "setwright-pkcs11 failed"
grep -q '"log_file": "/opt/kestrion/run/kestrion-pkcs11.log"' "$stage/p.cfg" ||
  [ "$prefix" != /opt/kestrion ] || fail "setwright-pkcs11 did not write its template"
"$root/bin/setwright-openssl-provider" -p "$stage/o.cfg" --log-level info ||
  fail "setwright-openssl-provider failed"
grep -q '"log_type": "term"' "$stage/o.cfg" || fail "the provider flavour did not write its template"
"$root/bin/logharvest" --help | grep -q "Collects Kestrion SDK logs and config files" ||
  fail "logharvest does not run"
echo "PASS: installed under $prefix"
