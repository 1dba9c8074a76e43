#!/usr/bin/env bash
# The openssl commands that sign with a key file besides dgst, pkeyutl, req -x509, ca and cms:
# S/MIME, a time-stamp authority, certificate requests, re-signed certificates, an OCSP responder,
# and key files in DER and in encrypted PKCS#8 form. Every signature of the module is checked by
# stock OpenSSL; a digest the HSMs do not offer fails with the module's reason, and no signature.
#
#   signing_commands_cli_test.sh MODULE [CLUSTER_DIR]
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
keys="$cluster/keys"
for key in "rsa2048 commands_rsa" "ec-p256 commands_ec" "ed25519 commands_ed" \
  "rsapss2048 commands_pss"; do
  # shellcheck disable=SC2086 # type and name
  "$sim" key "$cluster" $key >/dev/null || {
    echo "FAIL: sim-cluster.sh key $key"
    exit 1
  }
done
ca="$cluster/ca.pem" # issued every key's certificate
head -c 5000 /dev/urandom >"$work/data"
printf 'To: someone\r\n\r\nA message signed on the HSMs.\r\n' >"$work/message"

# check NAME COMMAND...: one case, its output kept for the failure report.
check() {
  local name="$1"
  shift
  if "$@" >"$work/out" 2>&1; then
    pass
  else
    tail -5 "$work/out"
    fail "$name"
  fi
}

# ---- S/MIME ----------------------------------------------------------------------------------
for key in commands_rsa commands_ec; do
  signed() {
    with_module openssl smime -sign -in "$work/message" -signer "$keys/$1.crt" \
      -inkey "$keys/$1.pem" -out "$work/smime.msg" &&
      stock openssl smime -verify -in "$work/smime.msg" -CAfile "$ca" -purpose any \
        -out "$work/smime.out"
  }
  check "smime -sign with $key" signed "$key"
done

# ---- a time-stamp authority whose key is on the HSMs -------------------------------------------
for key in commands_rsa commands_ec; do
  cat >"$work/tsa.cnf" <<CNF
[tsa]
default_tsa = tsa_section
[tsa_section]
serial = $work/tsa.serial
signer_cert = $work/tsa.crt
signer_key = $keys/$key.pem
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384
ess_cert_id_alg = sha256
[tsa_ext]
extendedKeyUsage = critical,timeStamping
basicConstraints = CA:FALSE
CNF
  echo 01 >"$work/tsa.serial"
  stamped() {
    with_module openssl req -new -x509 -key "$keys/$1.pem" -subj "/CN=tsa $1" -days 2 \
      -config "$work/tsa.cnf" -extensions tsa_ext -out "$work/tsa.crt" &&
      stock openssl ts -query -data "$work/data" -sha256 -cert -out "$work/request.tsq" &&
      with_module openssl ts -reply -config "$work/tsa.cnf" -queryfile "$work/request.tsq" \
        -out "$work/reply.tsr" &&
      stock openssl ts -verify -data "$work/data" -in "$work/reply.tsr" -CAfile "$work/tsa.crt" \
        -untrusted "$work/tsa.crt"
  }
  check "ts -reply with $key" stamped "$key"
done

# ---- certificate requests, re-signed certificates, an OCSP responder ---------------------------
for key in commands_rsa commands_ec commands_ed commands_pss; do
  requested() {
    with_module openssl req -new -key "$keys/$1.pem" -subj "/CN=request $1" -out "$work/req.csr" &&
      stock openssl req -verify -noout -in "$work/req.csr"
  }
  check "req -new with $key" requested "$key"
  # The certificate signed anew with its own key (the CA's extensions stay, so the signature is
  # checked with -check_ss_sig on the trusted certificate itself).
  resigned() {
    with_module openssl x509 -in "$keys/$1.crt" -signkey "$keys/$1.pem" -out "$work/self.crt" &&
      stock openssl verify -check_ss_sig -partial_chain -trusted "$work/self.crt" "$work/self.crt"
  }
  check "x509 -signkey with $key" resigned "$key"
done
to_request() {
  with_module openssl x509 -x509toreq -in "$keys/commands_ec.crt" -signkey "$keys/commands_ec.pem" \
    -out "$work/x2r.csr" && stock openssl req -verify -noout -in "$work/x2r.csr"
}
check "x509 -x509toreq with an EC key" to_request
responded() {
  mkdir -p "$work/ocsp" && : >"$work/ocsp/index.txt" &&
    stock openssl ocsp -issuer "$ca" -cert "$keys/commands_rsa.crt" -no_nonce \
      -reqout "$work/ocsp/request.der" &&
    with_module openssl ocsp -index "$work/ocsp/index.txt" -CA "$ca" -rsigner "$keys/$1.crt" \
      -rkey "$keys/$1.pem" -reqin "$work/ocsp/request.der" -respout "$work/ocsp/response.der" &&
    stock openssl ocsp -respin "$work/ocsp/response.der" -CAfile "$ca" \
      -verify_other "$keys/$1.crt" -trust_other 2>&1 | grep -q "Response verify OK"
}
check "ocsp responder with an RSA key" responded commands_rsa
check "ocsp responder with an EC key" responded commands_ec

# ---- key files in DER and in encrypted PKCS#8 form ---------------------------------------------
for key in commands_rsa commands_ec commands_pss; do
  stock openssl pkey -in "$keys/$key.pem" -outform DER -out "$work/$key.der"
  stock openssl pkcs8 -topk8 -in "$keys/$key.pem" -v2 aes-256-cbc -passout pass:horse \
    -out "$work/$key.p8.pem"
  stock openssl pkcs8 -topk8 -in "$keys/$key.pem" -v2 aes-128-cbc -passout pass:horse \
    -outform DER -out "$work/$key.p8.der"
  for form in "$key.der -keyform DER" "$key.p8.pem -passin pass:horse" \
    "$key.p8.der -keyform DER -passin pass:horse"; do
    read -r file options <<<"$form"
    from_form() {
      rm -f "$work/sig"
      # shellcheck disable=SC2086 # the options are split on purpose
      with_module openssl dgst -sha256 -sign "$work/$file" $options -out "$work/sig" \
        "$work/data" &&
        stock openssl dgst -sha256 -verify "$keys/$key.pub.pem" -signature "$work/sig" "$work/data"
    }
    check "dgst -sign with $form" from_form
  done
done
stock openssl pkcs8 -topk8 -in "$keys/commands_ed.pem" -v2 aes-256-cbc -passout pass:horse \
  -out "$work/ed.p8.pem"
ed_from_pkcs8() {
  with_module openssl pkeyutl -sign -rawin -in "$work/data" -inkey "$work/ed.p8.pem" \
    -passin pass:horse -out "$work/sig" &&
    stock openssl pkeyutl -verify -rawin -pubin -inkey "$keys/commands_ed.pub.pem" \
      -in "$work/data" -sigfile "$work/sig"
}
check "pkeyutl -sign -rawin with an encrypted Ed25519 key file" ed_from_pkcs8

# ---- a digest the HSMs do not offer: the module's reason, and no signature ---------------------
for key in commands_rsa commands_ec; do
  rm -f "$work/sig"
  if with_module openssl dgst -sha3-256 -sign "$keys/$key.pem" -out "$work/sig" "$work/data" \
    >"$work/out" 2>&1; then
    fail "dgst -sha3-256 -sign with $key signed"
  elif ! grep -q "Unsupported digest algorithm" "$work/out" || [ -s "$work/sig" ]; then
    tail -5 "$work/out"
    fail "dgst -sha3-256 -sign with $key: no module reason, or a signature written"
  else
    pass
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
