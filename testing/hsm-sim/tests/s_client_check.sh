#!/usr/bin/env bash
# Stock `openssl s_client` verifies the outer TLS certificate of every HSM of a running cluster
# against the cluster's CA under the server name "Kestrion".
set -euo pipefail
dir="$1"
while read -r port; do
  out="$(openssl s_client -connect "127.0.0.1:$port" -servername Kestrion \
           -CAfile "$dir/ca.pem" -verify_return_error -verify_hostname Kestrion </dev/null 2>&1)" || {
    echo "$out" >&2
    exit 1
  }
  grep -q "Verify return code: 0 (ok)" <<<"$out" || { echo "$out" >&2; exit 1; }
done <"$dir/ports"
echo "all HSMs verified"
