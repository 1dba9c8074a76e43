#!/usr/bin/env bash
# HSM keys in the other roles users give them: a TLS client's key (openssl s_client -key, curl
# --key) for servers that demand a client certificate, two keys behind one nginx server (RSA and
# EC, picked by what the client offers), the CA key of `openssl ca` (certificates and a CRL) and a
# CMS signer. Every signature of the module is checked by the peer or by stock OpenSSL.
#
#   client_auth_and_ca_cli_test.sh MODULE [CLUSTER_DIR]
set -uo pipefail
module="$1"
cluster="${2:-${KESTRION_SIM_DIR:?a running simulated cluster is needed}}"
root="$(cd "$(dirname "$0")/../../../.." && pwd)"
# shellcheck source=tls_helpers.sh
. "$(dirname "$0")/tls_helpers.sh"
sim="$root/scripts/sim-cluster.sh"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  [ -f "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

module_env "$sim" "$module" "$cluster" "$work/openssl.cnf"

keys="$cluster/keys"
for key in "rsa2048 client_auth_rsa" "ec-p256 client_auth_ec" "ec-p384 client_auth_ec384"; do
  # shellcheck disable=SC2086 # type and name
  "$sim" key "$cluster" $key >/dev/null || {
    echo "FAIL: sim-cluster.sh key $key"
    exit 1
  }
done
ca="$cluster/ca.pem" # issued every key's certificate
head -c 20000 /dev/urandom >"$work/data"

# ---- TLS client authentication with the client's key on the HSMs ----------------------------
# A stock server that demands a certificate checks the client's CertificateVerify: a handshake
# that completes carries a signature by the HSM key.
stock openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$work/server.key" -out "$work/server.crt" 2>/dev/null
for key in client_auth_rsa client_auth_ec; do
  for protocol in -tls1_2 -tls1_3; do
    stock openssl s_server -accept 127.0.0.1:0 -naccept 1 -quiet -cert "$work/server.crt" \
      -key "$work/server.key" -Verify 1 -CAfile "$ca" -verify_return_error "$protocol" \
      >/dev/null 2>"$work/s_server.err" &
    server=$!
    pids+=("$server")
    if ! port="$(server_port "$server")"; then
      fail "s_server for $key $protocol did not listen: $(tail -3 "$work/s_server.err")"
      continue
    fi
    if echo Q | with_module timeout $((60 * ${KESTRION_SLOWDOWN:-1})) openssl s_client \
      -connect "127.0.0.1:$port" -CAfile "$work/server.crt" -cert "$keys/$key.crt" \
      -key "$keys/$key.pem" -verify_return_error "$protocol" >"$work/s_client.out" 2>&1 &&
      wait "$server"; then
      pass
    else
      tail -5 "$work/s_client.out" "$work/s_server.err"
      fail "client authentication with $key $protocol"
    fi
  done
done

# ---- nginx: two HSM keys for one server, and client certificates ------------------------------
if command -v nginx >/dev/null && command -v curl >/dev/null; then
  mkdir -p "$work/nginx"
  if start_nginx "$work/nginx" "$keys/client_auth_rsa.crt" "$keys/client_auth_rsa.pem" with_module \
    "ssl_certificate $keys/client_auth_ec.crt;" "ssl_certificate_key $keys/client_auth_ec.pem;" \
    "ssl_client_certificate $ca;" "ssl_verify_client on;" "ssl_protocols TLSv1.2 TLSv1.3;"; then
    port="$nginx_port"
    # The workers answer once they are up.
    for _ in $(seq 1 $((600 * ${KESTRION_SLOWDOWN:-1}))); do
      curl -s --max-time $((60 * ${KESTRION_SLOWDOWN:-1})) -o /dev/null --cacert "$ca" \
        "https://127.0.0.1:$port/" && break
      sleep 0.1
    done
    # What the client offers picks the server's key; the client signs with an HSM P-384 key.
    cases=(
      "RSA-PSS @@ -tls1_3 -sigalgs rsa_pss_rsae_sha256:ecdsa_secp384r1_sha384"
      "ECDSA @@ -tls1_3 -sigalgs ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384"
      "RSA-PSS @@ -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256"
      "ECDSA @@ -tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256"
    )
    for entry in "${cases[@]}"; do
      expected="${entry%% @@ *}"
      options="${entry#* @@ }"
      # shellcheck disable=SC2086 # the options are split on purpose
      printf 'GET / HTTP/1.0\r\n\r\n' | with_module timeout $((60 * ${KESTRION_SLOWDOWN:-1})) \
        openssl s_client -connect "127.0.0.1:$port" -CAfile "$ca" -verify_return_error \
        -cert "$keys/client_auth_ec384.crt" -key "$keys/client_auth_ec384.pem" -ign_eof $options \
        >"$work/nginx-client.out" 2>&1
      if grep -q "^Peer signature type: $expected$" "$work/nginx-client.out" &&
        grep -q "^ok$" "$work/nginx-client.out"; then
        pass
      else
        grep -E "^(Peer signature type|Verification|HTTP)|error" "$work/nginx-client.out" | head -5
        fail "nginx with two HSM keys, client $options: expected $expected and the page"
      fi
    done
    # curl, a libssl host of its own, presents client certificates whose keys are on the HSMs;
    # without one nginx refuses the request.
    for key in client_auth_rsa client_auth_ec; do
      answer="$(with_module curl -s --max-time $((60 * ${KESTRION_SLOWDOWN:-1})) --cacert "$ca" \
        --cert "$keys/$key.crt" --key "$keys/$key.pem" "https://127.0.0.1:$port/" 2>&1)"
      if [ "$answer" = ok ]; then pass; else fail "curl with the client key $key: $answer"; fi
    done
    if curl -s --max-time $((60 * ${KESTRION_SLOWDOWN:-1})) --cacert "$ca" \
      "https://127.0.0.1:$port/" | grep -q "No required SSL certificate"; then
      pass
    else
      fail "nginx served a client without a certificate"
    fi
    with_module nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -s quit
  else
    fail "nginx with two HSM keys did not start: $(tail -5 "$work/nginx/nginx.err")"
  fi
fi

# ---- openssl ca with the CA key on the HSMs ---------------------------------------------------
mkdir -p "$work/ca/new"
touch "$work/ca/index.txt"
echo 01 >"$work/ca/serial"
echo 01 >"$work/ca/crlnumber"
cat >"$work/ca/ca.cnf" <<CNF
[ca]
default_ca = hsm_ca
[hsm_ca]
database = $work/ca/index.txt
new_certs_dir = $work/ca/new
serial = $work/ca/serial
crlnumber = $work/ca/crlnumber
certificate = $work/ca/ca.crt
private_key = $keys/client_auth_ec384.pem
default_md = sha384
default_days = 1
default_crl_days = 1
policy = any_name
[any_name]
commonName = supplied
CNF
stock openssl req -new -newkey rsa:2048 -nodes -subj /CN=leaf -keyout "$work/ca/leaf.key" \
  -out "$work/ca/leaf.csr" 2>/dev/null
if with_module openssl req -new -x509 -key "$keys/client_auth_ec384.pem" -subj "/CN=HSM CA" \
  -days 1 -out "$work/ca/ca.crt" >"$work/ca/out" 2>&1 &&
  with_module openssl ca -batch -config "$work/ca/ca.cnf" -in "$work/ca/leaf.csr" \
    -out "$work/ca/leaf.crt" >"$work/ca/out" 2>&1 &&
  stock openssl verify -CAfile "$work/ca/ca.crt" "$work/ca/leaf.crt" >/dev/null 2>&1; then
  pass
else
  tail -5 "$work/ca/out"
  fail "openssl ca issuing with an HSM CA key"
fi
# A CRL that revokes the certificate: stock OpenSSL reports it revoked only when the CRL's
# signature verifies ("CRL signature failure" otherwise).
if with_module openssl ca -config "$work/ca/ca.cnf" -revoke "$work/ca/leaf.crt" >"$work/ca/out" 2>&1 &&
  with_module openssl ca -config "$work/ca/ca.cnf" -gencrl -out "$work/ca/crl.pem" >"$work/ca/out" 2>&1; then
  stock openssl verify -crl_check -CRLfile "$work/ca/crl.pem" -CAfile "$work/ca/ca.crt" \
    "$work/ca/leaf.crt" >"$work/ca/verify" 2>&1
  if grep -q "certificate revoked" "$work/ca/verify"; then
    pass
  else
    cat "$work/ca/verify"
    fail "the CRL signed with the HSM CA key"
  fi
else
  tail -5 "$work/ca/out"
  fail "openssl ca -revoke / -gencrl with an HSM CA key"
fi

# ---- CMS signatures ---------------------------------------------------------------------------
for signer in "client_auth_rsa" "client_auth_rsa -keyopt rsa_padding_mode:pss" "client_auth_ec"; do
  key="${signer%% *}"
  options="${signer#"$key"}"
  # shellcheck disable=SC2086 # the options are split on purpose
  if with_module openssl cms -sign -binary -in "$work/data" -signer "$keys/$key.crt" \
    -inkey "$keys/$key.pem" $options -outform PEM -out "$work/signed.pem" >"$work/cms.out" 2>&1 &&
    stock openssl cms -verify -binary -inform PEM -in "$work/signed.pem" -content "$work/data" \
      -CAfile "$ca" -purpose any -out /dev/null >>"$work/cms.out" 2>&1; then
    pass
  else
    tail -5 "$work/cms.out"
    fail "cms -sign with $signer"
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
