#!/usr/bin/env bash
# Signing through the module against OpenSSL's default provider, side by side on this machine.
#
#   scripts/bench.sh [BUILD_DIR]        (default build/bench, configured and built if needed)
#
# Starts a private simulated cluster of 3 HSMs, makes HSM keys and software keys of the same types,
# and runs kestrion_sign_bench (EVP_DigestSign, SHA-256, 128-byte messages) with each: at 1 thread
# and at one thread per core, the EVP key shared and one per thread; latency at 1 thread; what one
# signature costs the host and the simulator (CPU, context switches, heap allocations, write and
# read system calls; whose the allocations are) against the targets and beside the least exchange
# with an HSM this machine allows (kestrion_limit_bench); resident size after 100k signatures;
# TLS 1.3 handshakes against nginx; failover under load. Writes the tables into bench/RESULTS.md (or $BENCH_RESULTS).
# Exits non-zero only when a run fails, never on a figure.
# BENCH_SECONDS (default 3) per throughput run, BENCH_FAILOVER_SECONDS (default 20).
# BENCH_COST_ONLY=1: only the per-signature cost table, printed and not written to the results.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$root/build/bench}")"
seconds="${BENCH_SECONDS:-3}"
failover_seconds="${BENCH_FAILOVER_SECONDS:-20}"
results="${BENCH_RESULTS:-$root/bench/RESULTS.md}"
cores="$(nproc)"

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
fi
cmake --build "$build" -j"${BENCH_JOBS:-4}" --target kestrion_openssl_provider kestrion-hsm-sim \
  kestrion_sign_bench kestrion_limit_bench >/dev/null || { echo "build failed" >&2; exit 1; }
module="$build/sdk/openssl/provider/kestrion_openssl_provider.so"
bench="$build/bench/kestrion_sign_bench"
limit_bench="$build/bench/kestrion_limit_bench"
export KESTRION_HSM_SIM="$build/testing/hsm-sim/kestrion-hsm-sim"
sim="$root/scripts/sim-cluster.sh"

work="$(mktemp -d)"
cluster="$work/cluster"
# The machine's load average every 5 s while the runs go, to report beside the figures.
(while sleep 5; do cut -d' ' -f1 /proc/loadavg >>"$work/load"; done) &
sampler=$!
trap 'kill "$sampler" 2>/dev/null; "$sim" stop "$cluster" >/dev/null 2>&1; rm -rf "$work"' EXIT
"$sim" start 3 "$cluster" >/dev/null || exit 1
"$sim" openssl-cnf "$module" "$work/openssl.cnf"
hsm_env=(env OPENSSL_CONF="$work/openssl.cnf" KESTRION_CONFIG_FILENAME="$cluster/kestrion_config.json"
  KESTRION_PIN="$(cat "$cluster/pin")")
soft_env=(env OPENSSL_CONF=/dev/null)

# name, simulator type, genpkey arguments
types=("RSA-2048 rsa2048 -algorithm RSA -pkeyopt rsa_keygen_bits:2048"
  "RSA-3072 rsa3072 -algorithm RSA -pkeyopt rsa_keygen_bits:3072"
  "ECDSA-P-256 ec-p256 -algorithm EC -pkeyopt ec_paramgen_curve:P-256"
  "ECDSA-P-384 ec-p384 -algorithm EC -pkeyopt ec_paramgen_curve:P-384"
  "Ed25519 ed25519 -algorithm ED25519")
for entry in "${types[@]}"; do
  read -r name simtype genpkey <<<"$entry"
  "$sim" key "$cluster" "$simtype" "$name" >/dev/null || { echo "no HSM key $name" >&2; exit 1; }
  # shellcheck disable=SC2086
  openssl genpkey $genpkey -out "$work/$name.soft.pem" 2>/dev/null ||
    { echo "no software key $name" >&2; exit 1; }
done

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p;s/^$1=\([^ ]*\).*/\1/p" <<<"$2" | head -1; }
hsm_signatures() {
  "$sim" ctl "$cluster" '{"cmd":"stats"}' |
    python3 -c 'import json,sys; print(sum(h["signatures"] for h in json.load(sys.stdin)["hsms"]))'
}
# run LABEL ENV-ARRAY-NAME KEY ARGS...: prints the program's line; a failed run is counted.
run() {
  local label="$1" envname="$2" key="$3"
  shift 3
  local -n runenv="$envname"
  local out
  out="$("${runenv[@]}" "$bench" "$key" "$@" 2>"$work/err")"
  local status=$?
  if [ "$status" -ne 0 ]; then
    echo "run failed: $label (status $status): $out" >&2
    tail -5 "$work/err" >&2
    touch "$work/failed"  # runs are called in a subshell
  fi
  echo "$out"
}
added() { python3 -c "import sys; a,b=sys.argv[1:3]; print(f'{float(a)-float(b):.0f} us' if a and b else '-')" "$1" "$2"; }
ratio() { python3 -c "import sys; a,b=float(sys.argv[1] or 0),float(sys.argv[2] or 0); print(f'{a/b:.2f}' if b else '-')" "$1" "$2"; }

# What one signature costs, at one thread per core: CPU, context switches and heap allocations of
# the host from the program itself (after its warm-up); write and read system calls of the host
# from the kernel's tracepoints, as the difference between a run of N and one of 3N signatures
# (start-up cancels out); the simulator's CPU over the larger run from /proc.
write_calls="syscalls:sys_enter_write,syscalls:sys_enter_writev,syscalls:sys_enter_sendto,syscalls:sys_enter_sendmsg"
read_calls="syscalls:sys_enter_read,syscalls:sys_enter_readv,syscalls:sys_enter_recvfrom,syscalls:sys_enter_recvmsg"
sim_cpu_ticks() { awk '{print $14 + $15}' "/proc/$(cat "$cluster/sim.pid")/stat"; }
# syscall_counts ENV-ARRAY-NAME KEY COUNT: "writes reads" of one run under perf stat.
syscall_counts() {
  local -n callenv="$1"
  "${callenv[@]}" perf stat -x, -o "$work/perf.csv" -e "$write_calls,$read_calls" \
    "$bench" "$2" --threads "$cores" --count "$3" >/dev/null 2>&1 || { echo "- -"; return; }
  python3 -c '
import sys
writes = reads = 0
for line in open(sys.argv[1]):
    f = line.strip().split(",")
    if len(f) < 3 or not f[0].isdigit(): continue
    if "enter_write" in f[2] or "enter_send" in f[2]: writes += int(f[0])
    elif "enter_read" in f[2] or "enter_recv" in f[2]: reads += int(f[0])
print(writes, reads)' "$work/perf.csv"
}
per_sig() { python3 -c "import sys; a,b,n=sys.argv[1:4]; print(f'{(float(b)-float(a))/float(n):.2f}' if a!='-' and b!='-' else '-')" "$1" "$2" "$3"; }
verdict() { python3 -c "import sys; v,l=sys.argv[1:3]; print('-' if v in ('','-') else ('met' if float(v)<=float(l) else 'not met'))" "$1" "$2"; }
cost="| per signature, $cores threads | figure | target | met |
|---|---|---|---|"
have_perf=0
perf stat -e syscalls:sys_enter_write true >/dev/null 2>&1 && have_perf=1
for entry in "ECDSA-P-256 30000 0.5" "RSA-2048 12000 0.05"; do
  read -r name count share <<<"$entry"
  before_ticks="$(sim_cpu_ticks)"
  h="$(run "$name module cost" hsm_env "$cluster/keys/$name.pem" --threads "$cores" --count "$count")"
  sim_us="$(python3 -c "import sys,os; t=os.sysconf('SC_CLK_TCK'); print(f'{(int(sys.argv[2])-int(sys.argv[1]))*1e6/t/int(sys.argv[3]):.1f}')" \
    "$before_ticks" "$(sim_cpu_ticks)" "$count")"
  s="$(run "$name software cost" soft_env "$work/$name.soft.pem" --threads "$cores" --count "$((count * 4))")"
  # Whose allocations they are: those with the module on their stack are its own.
  o="$(run "$name allocation owners" hsm_env "$cluster/keys/$name.pem" --threads "$cores" \
    --count "$((count / 3))" --alloc-owners)"
  hc="$(field cpu_us_per_sig "$h")" sc="$(field cpu_us_per_sig "$s")"
  limit="$(python3 -c "import sys; print(f'{float(sys.argv[1])*float(sys.argv[2]):.1f}')" "$sc" "$share")"
  beyond="$(python3 -c "import sys; print(f'{float(sys.argv[1])-float(sys.argv[2]):.1f}')" "$sim_us" "$sc")"
  cost+="
| $name: host CPU (software: $sc us) | $hc us | <= $share x software = $limit us | $(verdict "$hc" "$limit") |
| $name: context switches | $(field csw_per_sig "$h") | <= 2 | $(verdict "$(field csw_per_sig "$h")" 2) |
| $name: heap allocations | $(field allocs_per_sig "$h") (the module's own: $(field module_allocs_per_sig "$o"); software: $(field allocs_per_sig "$s")) | <= 10 | $(verdict "$(field allocs_per_sig "$h")" 10) |
| $name: simulator CPU beyond the signature (all: $sim_us us) | $beyond us | <= 20 us | $(verdict "$beyond" 20) |"
  if [ "$name" = ECDSA-P-256 ]; then
    # The least exchange on this machine: two record seals, one send, one blocking read, two
    # opens per request; each thread on a socket of its own, then sharing it through a reader.
    own="$("$limit_bench" --threads "$cores" --count "$count")"
    handoff="$("$limit_bench" --threads "$cores" --count "$count" --handoff)"
    cost+="
| the limit: two seals and opens, a send and a read per request, a socket per thread (host CPU) | $(field cpu_us_per_sig "$own") us, $(field csw_per_sig "$own") switches | - | - |
| the limit with one more wake-up (a reader hands each reply to its caller) | $(field cpu_us_per_sig "$handoff") us, $(field csw_per_sig "$handoff") switches | - | - |"
  fi
  if [ "$name" = ECDSA-P-256 ] && [ "$have_perf" = 1 ]; then
    small=$((count / 3))
    read -r w1 r1 <<<"$(syscall_counts hsm_env "$cluster/keys/$name.pem" "$small")"
    read -r w3 r3 <<<"$(syscall_counts hsm_env "$cluster/keys/$name.pem" "$((small * 3))")"
    wps="$(per_sig "$w1" "$w3" "$((small * 2))")" rps="$(per_sig "$r1" "$r3" "$((small * 2))")"
    cost+="
| $name: write system calls (write, writev, sendto, sendmsg) | $wps | <= 1 | $(verdict "$wps" 1) |
| $name: read system calls (read, readv, recvfrom, recvmsg) | $rps | <= 1 | $(verdict "$rps" 1) |"
  fi
  echo "$name cost: host $hc us (software $sc us), switches $(field csw_per_sig "$h"), allocations $(field allocs_per_sig "$h"), simulator $sim_us us" >&2
done
cost_load="$(cut -d' ' -f1 /proc/loadavg)"
if [ "${BENCH_COST_ONLY:-0}" = 1 ]; then
  printf '%s\n\nload average %s\n' "$cost" "$cost_load"
  exit 0
fi

throughput="| key | threads | EVP key | module sig/s | software sig/s | module / software | target |
|---|---|---|---|---|---|---|"
latency="| key | module p50 | software p50 | added p50 | module p99 | software p99 | added p99 | target |
|---|---|---|---|---|---|---|---|"
# at_least VALUE LIMIT: whether a ratio reaches its target.
at_least() { python3 -c "import sys; v,l=sys.argv[1:3]; print('-' if v in ('','-') else ('met' if float(v)>=float(l) else 'not met'))" "$1" "$2"; }
# The throughput targets at all cores: RSA-2048 at least 0.90 x software, P-256 at least 0.50 x.
throughput_target() {
  case "$1 $2" in
    "RSA-2048 $cores") echo ">= 0.90: $(at_least "$3" 0.90)" ;;
    "ECDSA-P-256 $cores") echo ">= 0.50: $(at_least "$3" 0.50)" ;;
    *) echo "-" ;;
  esac
}
for entry in "${types[@]}"; do
  read -r name _ <<<"$entry"
  for shape in "1 shared" "$cores shared" "$cores per-thread"; do
    read -r threads sharing <<<"$shape"
    args=(--threads "$threads" --seconds "$seconds")
    [ "$sharing" = per-thread ] && args+=(--per-thread-keys)
    [ "$threads" = 1 ] && args+=(--latency)
    "$sim" ctl "$cluster" '{"cmd":"stats_reset"}' >/dev/null
    h="$(run "$name module $shape" hsm_env "$cluster/keys/$name.pem" "${args[@]}")"
    made="$(hsm_signatures)"
    # Every signature the program counted was made by an HSM, and no more.
    if [ "$made" != "$(field signatures "$h")" ]; then
      echo "$name module $shape: $(field signatures "$h") signatures, $made made by the HSMs" >&2
      touch "$work/failed"
    fi
    s="$(run "$name software $shape" soft_env "$work/$name.soft.pem" "${args[@]}")"
    hp="$(field per_second "$h")" sp="$(field per_second "$s")"
    echo "$name $shape: module $hp/s, software $sp/s" >&2
    r="$(ratio "$hp" "$sp")"
    throughput+="
| $name | $threads | $sharing | $hp | $sp | $r | $(throughput_target "$name" "$threads" "$r") |"
    if [ "$threads" = 1 ]; then
      a="$(added "$(field p50_us "$h")" "$(field p50_us "$s")")"
      latency+="
| $name | $(field p50_us "$h") us | $(field p50_us "$s") us | $a | $(field p99_us "$h") us | $(field p99_us "$s") us | $(added "$(field p99_us "$h")" "$(field p99_us "$s")") | added p50 <= 100 us: $(verdict "${a% us}" 100) |"
    fi
  done
done

# Resident size of the host after 10k and 100k signatures (P-256, one thread per core).
memory="| backend | RSS after 10k signatures | RSS after 100k signatures |
|---|---|---|"
h="$(run "memory module" hsm_env "$cluster/keys/ECDSA-P-256.pem" --threads "$cores" --count 100000)"
s="$(run "memory software" soft_env "$work/ECDSA-P-256.soft.pem" --threads "$cores" --count 100000)"
memory+="
| module | $(field rss_first_kb "$h") kB | $(field rss_kb "$h") kB |
| software | $(field rss_first_kb "$s") kB | $(field rss_kb "$s") kB |"

# Failover under load: 8 threads, P-256, HSM 0 stopped at a quarter of the run and started at
# 40 %, a link of HSM 0 dropped mid-reply, HSMs 1 and 2 throttling from a quarter to 40 %. Failed
# signatures are a figure here, so that the table is written whatever happens; the sim test
# bench/failover_test.sh is where none may fail.
failover="| scenario | seconds | signatures | failed | HSM 0 signing again after |
|---|---|---|---|---|"
for scenario in stop drop throttle; do
  f="$(run "failover $scenario" hsm_env "$cluster/keys/ECDSA-P-256.pem" --threads 8 \
    --seconds "$failover_seconds" --failover "$scenario" --sim-dir "$cluster" \
    --max-failures 1000000000)"
  "$sim" ctl "$cluster" '{"cmd":"clear_faults"}' >/dev/null
  failover+="
| $scenario | $failover_seconds | $(field signatures "$f") | $(field failures "$f") | $(field back_ms "$f") ms |"
done

# TLS 1.3 full handshakes per second against nginx (1 worker, and one per core) with the HSM key
# and with the file key; one s_time client per worker, stock OpenSSL on the client side.
handshakes="| key | nginx workers | module handshakes/s | file key handshakes/s | module / file key | target |
|---|---|---|---|---|---|"
wait_for_port() {
  for _ in $(seq 1 300); do
    [ -n "$(ss -ltnH "sport = :$1" 2>/dev/null)" ] && return 0
    sleep 0.1
  done
  return 1
}
runs=0
# nginx_rate ENV-ARRAY-NAME KEY CERT WORKERS: handshakes per second, empty when nginx failed.
nginx_rate() {
  local -n nginxenv="$1"
  local key="$2" cert="$3" workers="$4" dir="$work/nginx-$runs"
  runs=$((runs + 1))
  # A port the kernel hands out as free (nginx cannot be told to let the kernel choose).
  local port
  port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<NGINX
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log;
env KESTRION_PIN;
env KESTRION_CONFIG_FILENAME;
env OPENSSL_CONF;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $dir;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_protocols TLSv1.3;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    location / { return 200 "ok\n"; }
  }
}
NGINX
  "${nginxenv[@]}" nginx -c "$dir/nginx.conf" -p "$dir" 2>"$dir/start.err" || return 1
  wait_for_port "$port" || return 1
  # Warm-up handshakes spread over the workers, and a pause, so that the workers have connected
  # to the HSMs and logged in before the clock starts.
  for _ in $(seq 1 $((workers * 4))); do
    OPENSSL_CONF=/dev/null openssl s_client -connect "127.0.0.1:$port" -tls1_3 </dev/null >/dev/null 2>&1 &
  done
  wait
  sleep 2
  local i
  for i in $(seq 1 "$workers"); do
    OPENSSL_CONF=/dev/null openssl s_time -connect "127.0.0.1:$port" -new -time "$seconds" \
      >"$dir/s_time.$i" 2>&1 &
  done
  wait
  "${nginxenv[@]}" nginx -c "$dir/nginx.conf" -p "$dir" -s quit 2>/dev/null
  cat "$dir"/s_time.* | python3 -c '
import re, sys
total = 0.0
for m in re.finditer(r"(\d+) connections in (\d+) real seconds", sys.stdin.read()):
    total += int(m.group(1)) / max(int(m.group(2)), 1)
print(f"{total:.0f}" if total else "")'
}
if command -v nginx >/dev/null; then
  for name in RSA-2048 ECDSA-P-256; do
    OPENSSL_CONF=/dev/null openssl req -new -x509 -key "$work/$name.soft.pem" -subj /CN=localhost \
      -days 1 -out "$work/$name.soft.crt" 2>/dev/null
    for workers in 1 "$cores"; do
      h="$(nginx_rate hsm_env "$cluster/keys/$name.pem" "$cluster/keys/$name.crt" "$workers")"
      s="$(nginx_rate soft_env "$work/$name.soft.pem" "$work/$name.soft.crt" "$workers")"
      [ -n "$h" ] && [ -n "$s" ] || { echo "nginx handshakes with $name failed" >&2; touch "$work/failed"; }
      echo "$name nginx $workers workers: module $h/s, file key $s/s" >&2
      r="$(ratio "$h" "$s")"
      handshakes+="
| $name | $workers | $h | $s | $r | >= 0.90: $(at_least "$r" 0.90) |"
    done
  done
fi

load="$(python3 -c '
import sys
v = [float(x) for x in open(sys.argv[1]).read().split()] if sys.argv[1] else []
print(f"{min(v):.1f} to {max(v):.1f} (mean {sum(v)/len(v):.1f})" if v else "-")' "$([ -s "$work/load" ] && echo "$work/load")")"
section="<!-- scripts/bench.sh writes from here to the end -->
## Signing through the module and through OpenSSL's default provider (\`scripts/bench.sh\`)

$(date -u +%Y-%m-%d), $cores cores ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)),
$(openssl version | cut -d' ' -f1-2), ${seconds} s per run, load average $load during the run (other
work on the machine: the ratios are measured side by side in one run); the simulated HSMs run on
the same cores.
EVP_DigestSign with SHA-256 over 128-byte messages (Ed25519: pure EdDSA over the message, as
OpenSSL 3.0 has no Ed25519ph; the HSM key is Ed25519ph-capable); module: HSM key through the module loaded
from openssl.cnf; software: a key file of the same type in OpenSSL's default provider.

$throughput

Latency per signature at 1 thread:

$latency

Resident size of the host (P-256, $cores threads):

$memory

What one signature costs the host, at $cores threads (load average $cost_load when measured; the
simulator's figure is its CPU per signature less the software signature's CPU on the host):

$cost

TLS 1.3 full handshakes per second against nginx (\`openssl s_time -new\`, one client per worker):

$handshakes

Failover under load (P-256, 8 threads, ${failover_seconds} s):

$failover"
if [ -f "$results" ] && grep -q '^<!-- scripts/bench.sh' "$results"; then
  sed -i '/^<!-- scripts\/bench.sh/,$d' "$results"
fi
printf '%s\n' "$section" >>"$results"
echo "results in $results" >&2
[ ! -e "$work/failed" ]
