#!/usr/bin/env bash
# With the module preferred (the README's openssl.cnf), software keys behave as without it. Each
# case of the table runs twice, with OpenSSL's default provider alone and with the module
# preferred: both runs must succeed, the module's run must log no ERROR line, what they write must
# pass the case's check by stock OpenSSL, and deterministic outputs must be the same bytes. Then
# TLS servers with HSM keys take clients that offer one key-exchange group only.
#
#   software_keys_cli_test.sh MODULE [CLUSTER_DIR]
set -uo pipefail
module="$1"
cluster="${2:-${KESTRION_SIM_DIR:?a running simulated cluster is needed}}"
root="$(cd "$(dirname "$0")/../../../.." && pwd)"
# shellcheck source=e2e_helpers.sh
. "$(dirname "$0")/e2e_helpers.sh"
sim="$root/scripts/sim-cluster.sh"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
limit=$((60 * ${KESTRION_SLOWDOWN:-1}))

module_env "$sim" "$module" "$cluster" "$work/preferred.cnf"
cat >"$work/plain.cnf" <<CNF
openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
default = default_sect
[default_sect]
activate = 1
CNF

# Software keys, certificates and data, made by stock OpenSSL.
fixtures="$work/fixtures"
mkdir "$fixtures"
(
  cd "$fixtures" || exit 1
  stock openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem &&
    stock openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem &&
    stock openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec_peer.pem &&
    stock openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out p384.pem &&
    stock openssl genpkey -algorithm ED25519 -out ed.pem &&
    stock openssl genpkey -algorithm X25519 -out x.pem &&
    stock openssl genpkey -algorithm X25519 -out x_peer.pem &&
    for k in rsa ec ec_peer p384 ed x x_peer; do
      stock openssl pkey -in "$k.pem" -pubout -out "$k.pub" || exit 1
    done &&
    head -c 5000 /dev/urandom >data &&
    head -c 100 /dev/urandom >small &&
    stock openssl dgst -sha256 -binary -out data.sha256 data &&
    stock openssl dgst -sha256 -sign ec.pem -out ec.dgst.sig data &&
    stock openssl req -x509 -key ec.pem -subj /CN=software-ec -days 2 -out ec.crt &&
    stock openssl req -x509 -key rsa.pem -subj /CN=software-rsa -days 2 -out rsa.crt &&
    stock openssl req -new -key p384.pem -subj /CN=leaf -out leaf.csr
) >"$work/fixtures.log" 2>&1 || {
  cat "$work/fixtures.log"
  echo "FAIL: the fixtures could not be made"
  exit 1
}

# await_accept FILE: the port an `s_server -accept 0` writing to FILE listens on, once it does.
await_accept() {
  local port
  for _ in $(seq 1 $((limit * 10))); do
    port="$(sed -n 's/^ACCEPT .*:\([0-9][0-9]*\)$/\1/p' "$1" 2>/dev/null | head -1)"
    [ -n "$port" ] && echo "$port" && return 0
    sleep 0.1
  done
  return 1
}

# tls GROUP CERT KEY [OPTION...]: s_server with CERT and KEY, s_client offering GROUP only, both
# under the current configuration; writes tempkey.txt (the client's "Server Temp Key" line). The
# server answers with its status page (-www), so it never waits on its standard input.
tls() {
  local group="$1" cert="$2" key="$3" port pid status
  shift 3
  timeout "$limit" openssl s_server -accept 0 -naccept 1 -www -cert "$cert" -key "$key" "$@" \
    >server.out 2>&1 &
  pid=$!
  if ! port="$(await_accept server.out)"; then
    kill "$pid" 2>/dev/null
    cat server.out >&2
    return 1
  fi
  echo Q | timeout "$limit" openssl s_client -connect "127.0.0.1:$port" -groups "$group" \
    -CAfile "$cert" -verify_return_error "$@" >client.out 2>&1
  status=$?
  wait "$pid"
  grep "Server Temp Key" client.out >tempkey.txt
  if [ "$status" -ne 0 ] || [ ! -s tempkey.txt ]; then
    tail -n 5 client.out server.out >&2
    return 1
  fi
}

# Each case: NAME @@ COMMAND @@ CHECK (stock OpenSSL, in the case's directory) @@ FILES that both
# runs must write alike. Commands run in a copy of the fixtures.
cases=(
  "genpkey RSA @@ openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out out.pem @@ openssl pkey -in out.pem -check -noout && openssl dgst -sha256 -sign out.pem -out s data && openssl dgst -sha256 -prverify out.pem -signature s data @@"
  "genpkey RSA-PSS @@ openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out out.pem @@ openssl pkey -in out.pem -text -noout | grep -q 'PSS' && openssl dgst -sha256 -sign out.pem -out s data && openssl dgst -sha256 -prverify out.pem -signature s data @@"
  "genpkey EC P-256 @@ openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out out.pem @@ openssl pkey -in out.pem -check -noout && openssl pkey -in out.pem -text -noout | grep -q prime256v1 @@"
  "genpkey EC P-521 @@ openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out out.pem @@ openssl pkey -in out.pem -check -noout && openssl pkey -in out.pem -text -noout | grep -q secp521r1 @@"
  "genpkey Ed25519 @@ openssl genpkey -algorithm ED25519 -out out.pem @@ openssl pkeyutl -sign -rawin -inkey out.pem -in data -out s && openssl pkeyutl -verify -rawin -inkey out.pem -in data -sigfile s @@"
  "genpkey X25519 @@ openssl genpkey -algorithm X25519 -out out.pem @@ openssl pkeyutl -derive -inkey out.pem -peerkey x_peer.pub -out secret @@"
  "genpkey X448 @@ openssl genpkey -algorithm X448 -out out.pem @@ openssl pkey -in out.pem -text -noout | grep -q 'X448 Private-Key' @@"
  "ecparam -genkey @@ openssl ecparam -name prime256v1 -genkey -noout -out out.pem @@ openssl pkey -in out.pem -check -noout @@"
  "ecparam, then genpkey -paramfile @@ openssl ecparam -name secp384r1 -out params.pem && openssl genpkey -paramfile params.pem -out out.pem @@ openssl pkey -in out.pem -check -noout && openssl pkey -in out.pem -text -noout | grep -q secp384r1 @@ params.pem"
  "req -newkey ec @@ openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=new -keyout out.pem -out out.crt @@ openssl verify -CAfile out.crt out.crt && [ \"\$(openssl x509 -in out.crt -noout -pubkey)\" = \"\$(openssl pkey -in out.pem -pubout)\" ] @@"
  "req -newkey rsa @@ openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=new -keyout out.pem -out out.crt @@ openssl verify -CAfile out.crt out.crt && [ \"\$(openssl x509 -in out.crt -noout -pubkey)\" = \"\$(openssl pkey -in out.pem -pubout)\" ] @@"
  "req -new with a software key @@ openssl req -new -key ec.pem -subj /CN=csr -out out.csr @@ openssl req -in out.csr -verify -noout @@"
  "x509 -req with a software CA @@ openssl x509 -req -in leaf.csr -CA ec.crt -CAkey ec.pem -set_serial 7 -days 1 -out out.crt @@ openssl verify -CAfile ec.crt out.crt @@"
  "pkey -pubout RSA @@ openssl pkey -in rsa.pem -pubout -out out.pub @@ cmp out.pub rsa.pub @@ out.pub"
  "pkey -pubout EC @@ openssl pkey -in ec.pem -pubout -out out.pub @@ cmp out.pub ec.pub @@ out.pub"
  "pkey -pubout Ed25519 @@ openssl pkey -in ed.pem -pubout -out out.pub @@ cmp out.pub ed.pub @@ out.pub"
  "pkey -text EC @@ openssl pkey -in ec.pem -text -noout -out out.txt @@ grep -q prime256v1 out.txt @@ out.txt"
  "pkey -check RSA @@ openssl pkey -in rsa.pem -check -noout @@ true @@"
  "pkcs8 -topk8 EC @@ openssl pkcs8 -topk8 -nocrypt -in ec.pem -out out.pem @@ openssl pkey -in out.pem -check -noout @@ out.pem"
  "ec -param_out @@ openssl ec -in ec.pem -param_out -out params.pem @@ openssl ecparam -in params.pem -check -noout @@ params.pem"
  "pkeyutl -sign RSA @@ openssl pkeyutl -sign -inkey rsa.pem -in data.sha256 -pkeyopt digest:sha256 -out sig @@ openssl pkeyutl -verify -pubin -inkey rsa.pub -in data.sha256 -pkeyopt digest:sha256 -sigfile sig @@ sig"
  "pkeyutl -sign RSA-PSS padding @@ openssl pkeyutl -sign -inkey rsa.pem -in data.sha256 -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -out sig @@ openssl pkeyutl -verify -pubin -inkey rsa.pub -in data.sha256 -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -sigfile sig @@"
  "pkeyutl -sign EC @@ openssl pkeyutl -sign -inkey ec.pem -in data.sha256 -out sig @@ openssl pkeyutl -verify -pubin -inkey ec.pub -in data.sha256 -sigfile sig @@"
  "pkeyutl -sign Ed25519 @@ openssl pkeyutl -sign -rawin -inkey ed.pem -in data -out sig @@ openssl pkeyutl -verify -rawin -pubin -inkey ed.pub -in data -sigfile sig @@ sig"
  "pkeyutl -verify EC @@ openssl pkeyutl -verify -pubin -inkey ec.pub -in data.sha256 -sigfile ec.dgst.sig @@ true @@"
  "pkeyutl -derive ECDH @@ openssl pkeyutl -derive -inkey ec.pem -peerkey ec_peer.pub -out secret @@ true @@ secret"
  "pkeyutl -derive X25519 @@ openssl pkeyutl -derive -inkey x.pem -peerkey x_peer.pub -out secret @@ true @@ secret"
  "pkeyutl -encrypt, -decrypt RSA @@ openssl pkeyutl -encrypt -pubin -inkey rsa.pub -in small -out ct && openssl pkeyutl -decrypt -inkey rsa.pem -in ct -out pt @@ cmp pt small @@ pt"
  "dgst -sign RSA @@ openssl dgst -sha256 -sign rsa.pem -out sig data @@ openssl dgst -sha256 -verify rsa.pub -signature sig data @@ sig"
  "dgst -sign EC P-384 @@ openssl dgst -sha384 -sign p384.pem -out sig data @@ openssl dgst -sha384 -verify p384.pub -signature sig data @@"
  "dgst -verify EC @@ openssl dgst -sha256 -verify ec.pub -signature ec.dgst.sig data @@ true @@"
  "dgst -hmac @@ openssl dgst -sha256 -hmac secret -out mac data @@ true @@ mac"
  "TLS 1.3 P-256, EC certificate @@ tls P-256 ec.crt ec.pem -tls1_3 @@ true @@ tempkey.txt"
  "TLS 1.3 P-384, EC certificate @@ tls P-384 ec.crt ec.pem -tls1_3 @@ true @@ tempkey.txt"
  "TLS 1.3 P-521, RSA certificate @@ tls P-521 rsa.crt rsa.pem -tls1_3 @@ true @@ tempkey.txt"
  "TLS 1.3 X25519, RSA certificate @@ tls X25519 rsa.crt rsa.pem -tls1_3 @@ true @@ tempkey.txt"
  "TLS 1.3 X448, EC certificate @@ tls X448 ec.crt ec.pem -tls1_3 @@ true @@ tempkey.txt"
  "TLS 1.3 ffdhe2048, EC certificate @@ tls ffdhe2048 ec.crt ec.pem -tls1_3 @@ true @@ tempkey.txt"
  "TLS 1.2 P-256, RSA certificate @@ tls P-256 rsa.crt rsa.pem -tls1_2 @@ true @@ tempkey.txt"
  "TLS 1.2 P-384, RSA certificate @@ tls P-384 rsa.crt rsa.pem -tls1_2 @@ true @@ tempkey.txt"
)

# run_case MODE COMMAND: runs COMMAND in MODE's copy of the fixtures under MODE's openssl.cnf.
run_case() {
  local mode="$1" command="$2"
  rm -rf "${work:?}/$mode"
  cp -r "$fixtures" "$work/$mode"
  (
    cd "$work/$mode" || exit 99
    export OPENSSL_CONF="$work/$mode.cnf"
    eval "$command"
  ) >"$work/$mode.out" 2>&1
}

for entry in "${cases[@]}"; do
  name="${entry%% @@ *}"
  rest="${entry#* @@ }"
  command="${rest%% @@ *}"
  rest="${rest#* @@ }"
  check="${rest%% @@*}"
  same="${rest#*@@}"
  run_case plain "$command"
  plain_status=$?
  run_case preferred "$command"
  preferred_status=$?
  if [ "$plain_status" -ne 0 ]; then
    tail -n 5 "$work/plain.out"
    fail "$name: fails without the module (status $plain_status): the case is wrong"
    continue
  fi
  if [ "$preferred_status" -ne 0 ]; then
    tail -n 5 "$work/preferred.out"
    fail "$name: fails with the module preferred (status $preferred_status)"
    continue
  fi
  # A software key is no failure of the module's: nothing of it is logged as an error.
  if grep -q " ERROR " "$work/preferred.out"; then
    grep " ERROR " "$work/preferred.out" | head -3
    fail "$name: logs ERROR lines with the module preferred"
    continue
  fi
  if ! (cd "$work/preferred" && OPENSSL_CONF=/dev/null eval "$check") >"$work/check.out" 2>&1; then
    tail -n 5 "$work/check.out"
    fail "$name: what the module's run wrote does not pass its check"
    continue
  fi
  different=""
  for file in $same; do
    cmp -s "$work/plain/$file" "$work/preferred/$file" || different="$different $file"
  done
  if [ -n "$different" ]; then
    fail "$name: the runs wrote different$different"
    continue
  fi
  passed=$((passed + 1))
done

# TLS servers with HSM keys (the module preferred) and stock clients that offer one group only.
keys="$cluster/keys"
"$sim" key "$cluster" ec-p256 transparent_p256 >/dev/null &&
  "$sim" key "$cluster" rsa2048 transparent_rsa >/dev/null || fail "sim-cluster.sh key"
mkdir -p "$work/hsm"
# (TLS 1.2 clients also name the curves they take signatures on: a P-256 key needs P-256 there.)
for entry in "transparent_p256 P-256 -tls1_3" "transparent_p256 P-384 -tls1_3" \
  "transparent_p256 P-256 -tls1_2" "transparent_rsa P-384 -tls1_2" "transparent_rsa P-256 -tls1_3" \
  "transparent_rsa X25519 -tls1_3"; do
  read -r key group protocol <<<"$entry"
  (
    cd "$work/hsm" || exit 99
    # The background shell may open server.out only after the first look into it: the previous
    # server's port must not be found there then.
    rm -f server.out
    timeout "$limit" env OPENSSL_CONF="$work/preferred.cnf" openssl s_server -accept 0 -naccept 1 \
      -www -cert "$keys/$key.crt" -key "$keys/$key.pem" "$protocol" >server.out 2>&1 &
    pid=$!
    port="$(await_accept server.out)" || {
      kill "$pid" 2>/dev/null
      cat server.out
      exit 1
    }
    echo Q | timeout "$limit" env OPENSSL_CONF=/dev/null openssl s_client \
      -connect "127.0.0.1:$port" -groups "$group" -CAfile "$cluster/ca.pem" \
      -verify_return_error "$protocol" >client.out 2>&1
    status=$?
    wait "$pid"
    [ "$status" -eq 0 ] && grep -q "Server Temp Key" client.out || {
      tail -n 5 client.out server.out
      exit 1
    }
  ) >"$work/hsm.out" 2>&1
  if [ $? -eq 0 ]; then
    passed=$((passed + 1))
  else
    cat "$work/hsm.out"
    fail "s_server with HSM key $key, client offering $group only ($protocol)"
  fi
done

echo "software_keys_cli_test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
