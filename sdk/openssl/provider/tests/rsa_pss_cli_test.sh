#!/usr/bin/env bash
# An RSA-PSS key file signs as OpenSSL's own RSA-PSS keys do: PSS by default, and within the key's
# restrictions (digest, MGF1 digest, minimum salt). Each signing command runs with the HSM key
# (the module preferred, the README's openssl.cnf) and with a software RSA-PSS key of the same
# restrictions (stock OpenSSL): both must succeed or fail alike, and every signature of the
# module is verified by stock OpenSSL with the public key.
#
#   rsa_pss_cli_test.sh MODULE [CLUSTER_DIR]
set -uo pipefail
module="$1"
cluster="${2:-${KESTRION_SIM_DIR:?a running simulated cluster is needed}}"
root="$(cd "$(dirname "$0")/../../../.." && pwd)"
# shellcheck source=e2e_helpers.sh
. "$(dirname "$0")/e2e_helpers.sh"
sim="$root/scripts/sim-cluster.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

module_env "$sim" "$module" "$cluster" "$work/openssl.cnf"

"$sim" key "$cluster" rsapss2048 transparent_pss >/dev/null || {
  echo "FAIL: sim-cluster.sh key rsapss2048"
  exit 1
}
hsm_key="$cluster/keys/transparent_pss.pem"
hsm_pub="$cluster/keys/transparent_pss.pub.pem"
# The simulator's RSA-PSS keys: SHA-256, MGF1 with SHA-256, at least 32 bytes of salt.
stock openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 \
  -pkeyopt rsa_pss_keygen_md:sha256 -pkeyopt rsa_pss_keygen_mgf1_md:sha256 \
  -pkeyopt rsa_pss_keygen_saltlen:32 -out "$work/software.pem" 2>/dev/null
stock openssl pkey -in "$work/software.pem" -pubout -out "$work/software.pub"
head -c 10000 /dev/urandom >"$work/data"
stock openssl dgst -sha256 -binary -out "$work/data.sha256" "$work/data"

# The key file carries the restrictions, as the software key does.
if stock openssl pkey -pubin -in "$hsm_pub" -text -noout | grep -q "Minimum Salt Length: 32"; then
  passed=$((passed + 1))
else
  fail "the key file's public key does not carry the simulator's restrictions"
fi

# dgst -sign OPTIONS: the same outcome as OpenSSL's own RSA-PSS key; a signature verifies.
dgst_cases=(
  "-sha256"
  ""
  "-sha256 -sigopt rsa_padding_mode:pss"
  "-sha256 -sigopt rsa_pss_saltlen:32"
  "-sha256 -sigopt rsa_pss_saltlen:digest"
  "-sha256 -sigopt rsa_mgf1_md:sha256"
  "-sha384"
  "-sha256 -sigopt rsa_padding_mode:pkcs1"
  "-sha256 -sigopt rsa_pss_saltlen:20"
  "-sha256 -sigopt rsa_mgf1_md:sha384"
)
for options in "${dgst_cases[@]}"; do
  # shellcheck disable=SC2086
  stock openssl dgst $options -sign "$work/software.pem" -out "$work/software.sig" "$work/data" \
    >/dev/null 2>&1
  expected=$?
  # shellcheck disable=SC2086
  with_module openssl dgst $options -sign "$hsm_key" -out "$work/sig" "$work/data" \
    >"$work/out" 2>&1
  got=$?
  if [ "$expected" -ne 0 ]; then
    if [ "$got" -eq 0 ]; then
      fail "dgst -sign $options: signed, where OpenSSL's own RSA-PSS key refuses"
    else
      passed=$((passed + 1))
    fi
    continue
  fi
  if [ "$got" -ne 0 ]; then
    tail -n 5 "$work/out"
    fail "dgst -sign $options: refused, where OpenSSL's own RSA-PSS key signs"
  # shellcheck disable=SC2086
  elif ! stock openssl dgst $options -verify "$hsm_pub" -signature "$work/sig" "$work/data" \
    >/dev/null 2>&1; then
    fail "dgst -sign $options: the signature does not verify with the public key"
  else
    passed=$((passed + 1))
  fi
done

# pkeyutl -sign over a SHA-256 digest: PSS without options; the digest must be the key's.
if with_module openssl pkeyutl -sign -inkey "$hsm_key" -in "$work/data.sha256" \
  -pkeyopt digest:sha256 -out "$work/sig" >"$work/out" 2>&1 &&
  stock openssl pkeyutl -verify -pubin -inkey "$hsm_pub" -in "$work/data.sha256" \
    -pkeyopt digest:sha256 -sigfile "$work/sig" >/dev/null 2>&1; then
  passed=$((passed + 1))
else
  tail -n 5 "$work/out"
  fail "pkeyutl -sign with the RSA-PSS key"
fi

# req -x509: a self-signed certificate whose signature is RSASSA-PSS with the key's parameters.
if with_module openssl req -x509 -key "$hsm_key" -subj /CN=rsa-pss -days 1 -out "$work/pss.crt" \
  >"$work/out" 2>&1 &&
  stock openssl verify -CAfile "$work/pss.crt" "$work/pss.crt" >/dev/null 2>&1 &&
  stock openssl x509 -in "$work/pss.crt" -noout -text >"$work/text" &&
  grep -q "Signature Algorithm: rsassaPss" "$work/text" &&
  grep -q "Salt Length: 0x20" "$work/text"; then
  passed=$((passed + 1))
else
  tail -n 5 "$work/out"
  fail "req -x509 with the RSA-PSS key"
fi

echo "rsa_pss_cli_test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
