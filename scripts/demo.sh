#!/usr/bin/env bash
# Shows the provider module under the real openssl command line: installs the dependencies,
# builds the module and the simulated HSM cluster, starts a cluster of 3 HSMs, lists the
# providers with the module loaded through an openssl.cnf, and stops the cluster again.
#
#   scripts/demo.sh [BUILD_DIR]        (default: build/demo)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/demo}"
# Absolute: openssl.cnf names the module by path, and OpenSSL reads a relative one as relative to
# its own modules directory.
mkdir -p "$build"
build="$(cd "$build" && pwd)"

echo "== installing dependencies"
bash "$root/scripts/install-deps.sh"

echo "== building the module and the simulated HSM cluster in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRION_BUILD_TESTS=OFF \
  -DKESTRION_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target kestrion_openssl_provider kestrion-hsm-sim
module="$build/sdk/openssl/provider/kestrion_openssl_provider.so"

sim_dir="$build/demo-cluster"
echo "== starting a simulated cluster of 3 HSMs in $sim_dir"
KESTRION_HSM_SIM="$build/testing/hsm-sim/kestrion-hsm-sim" "$root/scripts/sim-cluster.sh" start 3 "$sim_dir" >/dev/null
stop() { KESTRION_HSM_SIM="$build/testing/hsm-sim/kestrion-hsm-sim" "$root/scripts/sim-cluster.sh" stop "$sim_dir"; }
trap stop EXIT

cat >"$sim_dir/openssl.cnf" <<CNF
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

echo "== openssl list -providers -verbose"
# The PIN goes through the environment only; it is never printed.
status=0
OPENSSL_CONF="$sim_dir/openssl.cnf" KESTRION_CONFIG_FILENAME="$sim_dir/kestrion_config.json" \
  KESTRION_PIN="$(cat "$sim_dir/pin")" openssl list -providers -verbose | tee "$sim_dir/providers.txt" || status=$?

if grep -A4 "kestrion" "$sim_dir/providers.txt" | grep -q "status: active"; then
  echo "== the Kestrion provider is active"
else
  echo "== the Kestrion provider did not become active (openssl exit status $status)" >&2
  exit 1
fi
