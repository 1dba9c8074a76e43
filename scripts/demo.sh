#!/usr/bin/env bash
# Shows the provider module under the real openssl command line: installs the dependencies,
# builds the module, the configuration tool and the simulated HSM cluster, starts a cluster of 3
# HSMs on 127.A.B.1-3 port 2223 and the cloud stand-in, whose management service describes that
# cluster, writes the provider's configuration with setwright-openssl-provider from the
# cluster's identifier (cluster discovery), lists the providers with the module loaded through an openssl.cnf,
# creates an RSA and an EC key on the cluster, signs and verifies a file with each, makes a
# certificate, runs one TLS handshake, and stops the cluster again.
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

echo "== building the module, the configuration tool and the simulated HSM cluster in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRION_BUILD_TESTS=OFF \
  -DKESTRION_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target kestrion_openssl_provider kestrion-hsm-sim setwright-openssl-provider \
  kestrion-cloud-stub
module="$build/sdk/openssl/provider/kestrion_openssl_provider.so"
setwright="$build/tools/configure/setwright-openssl-provider"

sim_dir="$build/demo-cluster"
cloud_dir="$build/demo-cloud"
stop() {
  KESTRION_HSM_SIM="$build/testing/hsm-sim/kestrion-hsm-sim" "$root/scripts/sim-cluster.sh" stop "$sim_dir"
  KESTRION_CLOUD_STUB="$build/testing/cloud-stub/kestrion-cloud-stub" "$root/scripts/cloud-stub.sh" stop "$cloud_dir" >/dev/null 2>&1 || true
}
trap stop EXIT
# Each HSM has an address of its own and port 2223, as in a real cluster; a free loopback block
# is tried until one is found.
for _ in 1 2 3 4 5; do
  block="127.$((100 + RANDOM % 150)).$((1 + RANDOM % 250))"
  echo "== starting a simulated cluster of 3 HSMs on $block.1-3:2223 in $sim_dir"
  KESTRION_HSM_SIM="$build/testing/hsm-sim/kestrion-hsm-sim" "$root/scripts/sim-cluster.sh" \
    start 3 "$sim_dir" --addresses "$block" >/dev/null && break
done

# The cloud stand-in's management service knows the cluster as cluster-abc123 (three ACTIVE HSMs
# and one DEGRADED, which discovery leaves out) and accepts requests signed with one demo key.
stub_ctl() { KESTRION_CLOUD_STUB="$build/testing/cloud-stub/kestrion-cloud-stub" "$root/scripts/cloud-stub.sh" ctl "$cloud_dir" "$@" >/dev/null; }
echo "== starting the cloud stand-in in $cloud_dir"
KESTRION_CLOUD_STUB="$build/testing/cloud-stub/kestrion-cloud-stub" "$root/scripts/cloud-stub.sh" start "$cloud_dir" >/dev/null
stub_ctl POST /keys '{"access_key_id":"AKIDDEMO","secret":"demo-secret"}'
hsm() { echo "{\"HsmId\":\"hsm-$1\",\"EniIp\":\"$block.$1\",\"State\":\"$2\"}"; }
stub_ctl POST /describe-clusters "{\"clusters\":[{\"ClusterId\":\"cluster-abc123\",\"Hsms\":[$(hsm 1 ACTIVE),$(hsm 2 ACTIVE),$(hsm 3 ACTIVE),$(hsm 4 DEGRADED)]}]}"
endpoint="https://127.0.0.1:$(cat "$cloud_dir/https-port")"

# The configuration is written by the tool, as on a real installation: it asks the management
# service for the cluster's active HSMs. The cluster's server CA and client pair sit in its
# directory under the installation's default names, so the configuration names only the HSM CA.
config="$sim_dir/kestrion-openssl-provider.cfg"
rm -f "$config"
echo "== setwright-openssl-provider -p $config --cluster-id cluster-abc123 --region xy-east-1 --endpoint $endpoint --hsm-ca-cert $sim_dir/hsm_ca.pem"
QELVO_ACCESS_KEY_ID=AKIDDEMO QELVO_SECRET_ACCESS_KEY=demo-secret SSL_CERT_FILE="$cloud_dir/ca.pem" \
  QELVO_COMPVEX_METADATA_DISABLED=true \
  "$setwright" -p "$config" --cluster-id cluster-abc123 --region xy-east-1 --endpoint "$endpoint" \
  --hsm-ca-cert "$sim_dir/hsm_ca.pem"
cat "$config"
echo
export KESTRION_DEFAULT_CREDENTIALS_DIR="$sim_dir"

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
# The same, preferring the module's algorithms: key files carrying key references sign on the HSMs.
sed 's/^providers = provider_sect$/providers = provider_sect\nalg_section = algorithm_sect/' \
  "$sim_dir/openssl.cnf" >"$sim_dir/signing.cnf"
printf '[algorithm_sect]\ndefault_properties = ?provider=zirazevuriz_averezo_zuvidiva\n' \
  >>"$sim_dir/signing.cnf"

echo "== openssl list -providers -verbose"
# The PIN goes through the environment only; it is never printed.
status=0
OPENSSL_CONF="$sim_dir/openssl.cnf" KESTRION_CONFIG_FILENAME="$config" \
  KESTRION_PIN="$(cat "$sim_dir/pin")" openssl list -providers -verbose | tee "$sim_dir/providers.txt" || status=$?

if grep -A4 "kestrion" "$sim_dir/providers.txt" | grep -q "status: active"; then
  echo "== the Kestrion provider is active"
else
  echo "== the Kestrion provider did not become active (openssl exit status $status)" >&2
  exit 1
fi

export KESTRION_CONFIG_FILENAME="$config"
KESTRION_PIN="$(cat "$sim_dir/pin")"
export KESTRION_PIN
hsm() { OPENSSL_CONF="$sim_dir/signing.cnf" "$@"; }
stock() { OPENSSL_CONF=/dev/null "$@"; }
sim() { KESTRION_HSM_SIM="$build/testing/hsm-sim/kestrion-hsm-sim" "$root/scripts/sim-cluster.sh" "$@"; }

echo "== creating an RSA and an EC key on the cluster"
sim key "$sim_dir" rsa2048 demo-rsa >/dev/null
sim key "$sim_dir" ec-p256 demo-ec >/dev/null
head -c 65536 /dev/urandom >"$sim_dir/demo.data"
for key in demo-rsa demo-ec; do
  echo "== openssl dgst -sha256 -sign with $key, verified by stock OpenSSL"
  hsm openssl dgst -sha256 -sign "$sim_dir/keys/$key.pem" -out "$sim_dir/$key.sig" "$sim_dir/demo.data"
  stock openssl dgst -sha256 -verify "$sim_dir/keys/$key.pub.pem" -signature "$sim_dir/$key.sig" \
    "$sim_dir/demo.data"
done

echo "== openssl req -new -x509 with demo-ec"
hsm openssl req -new -x509 -key "$sim_dir/keys/demo-ec.pem" -subj "/CN=localhost" -days 1 \
  -out "$sim_dir/demo-ec.crt"
stock openssl verify -CAfile "$sim_dir/demo-ec.crt" "$sim_dir/demo-ec.crt"

echo "== one TLS 1.3 handshake: openssl s_server with demo-ec, s_client -verify_return_error"
# s_server prints the port the kernel gave it once it has loaded the module and listens (-quiet
# would hide it); it ends at the end of its input, so it reads a pipe that stays open.
rm -f "$sim_dir/s_server.in"
mkfifo "$sim_dir/s_server.in"
exec 3<>"$sim_dir/s_server.in"
hsm openssl s_server -accept 127.0.0.1:0 -cert "$sim_dir/demo-ec.crt" -key "$sim_dir/keys/demo-ec.pem" \
  -naccept 1 <&3 >"$sim_dir/s_server.out" 2>/dev/null &
port=
for _ in $(seq 1 300); do
  port="$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$sim_dir/s_server.out")"
  [ -n "$port" ] && break
  sleep 0.1
done
echo Q | stock openssl s_client -connect "127.0.0.1:$port" -CAfile "$sim_dir/demo-ec.crt" \
  -verify_return_error -brief 2>&1 | grep -E "Protocol|Verification|CONNECTION"
wait
exec 3>&-
