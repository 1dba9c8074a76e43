#!/usr/bin/env bash
# Signing under load through the module while the simulated cluster fails: 8 threads sign with an
# HSM key for the run's length while HSM 0 stops and returns ("stop"), while a link of HSM 0
# closes in the middle of a reply ("drop") and while HSMs 1 and 2 answer busy ("throttle"). No
# signature may fail, no thread may hang, and HSM 0 must sign again (how soon is reported as
# back_ms; only a hang of a minute fails). The short form runs 5 s per scenario;
# FAILOVER_SECONDS=20 is the long form.
#
#   failover_test.sh SIGN_BENCH MODULE [SCENARIO...]      (default scenarios: stop drop throttle)
set -uo pipefail
bench="$1"
module="$2"
shift 2
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(stop drop throttle)
seconds="${FAILOVER_SECONDS:-5}"
root="$(cd "$(dirname "$0")/.." && pwd)"
sim="$root/scripts/sim-cluster.sh"
work="$(mktemp -d)"
trap '"$sim" stop "$work/cluster" >/dev/null 2>&1; rm -rf "$work"' EXIT

"$sim" start 3 "$work/cluster" >/dev/null || { echo "FAIL: the cluster did not start"; exit 1; }
"$sim" key "$work/cluster" ec-p256 p256 >/dev/null || { echo "FAIL: no key"; exit 1; }
"$sim" openssl-cnf "$module" "$work/openssl.cnf"

failed=0
for scenario in "${scenarios[@]}"; do
  out="$(OPENSSL_CONF="$work/openssl.cnf" KESTRION_CONFIG_FILENAME="$work/cluster/kestrion_config.json" \
    KESTRION_PIN="$(cat "$work/cluster/pin")" \
    timeout 120 "$bench" "$work/cluster/keys/p256.pem" --threads 8 --seconds "$seconds" \
    --failover "$scenario" --sim-dir "$work/cluster" 2>"$work/err")"
  status=$?
  echo "$scenario: $out"
  if [ "$status" -ne 0 ]; then
    echo "FAIL: $scenario (status $status)"
    tail -20 "$work/err"
    failed=1
  fi
  "$sim" ctl "$work/cluster" '{"cmd":"clear_faults"}' >/dev/null
  "$sim" ctl "$work/cluster" '{"cmd":"start_hsm","hsm":0}' >/dev/null 2>&1
done
exit "$failed"
