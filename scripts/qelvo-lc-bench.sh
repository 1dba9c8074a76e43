#!/usr/bin/env bash
# qelvo-lc digests and HMAC against OpenSSL EVP, side by side in one run.
#
#   scripts/qelvo-lc-bench.sh [BUILD_DIR]      (default build/dev)
#
# Runs qelvo_lc_digest_bench with the two sides interleaved at random and repeated, keeps the
# lowest CPU time of each, and prints a Markdown table: time per computation and the speed ratio
# (OpenSSL time / qelvo-lc time; above 1 means qelvo-lc is faster). Then runs the paired
# benchmarks (both sides timed in alternating batches within one benchmark) and adds the median
# of their ratios, the figure that holds on a loaded machine. Exits non-zero only when the run
# fails, never on a figure. QELVO_BENCH_REPETITIONS (default 15).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$root/build/dev}")"
cmake --build "$build" -j"${BENCH_JOBS:-3}" --target qelvo_lc_digest_bench >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
run() {
  "$build/bench/qelvo_lc_digest_bench" --benchmark_min_time=0.05 \
    --benchmark_repetitions="${QELVO_BENCH_REPETITIONS:-15}" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=false \
    --benchmark_format=csv --benchmark_filter="$1" 2>/dev/null
}
run '/(qelvo|openssl)/' >"$work/sides.csv"
run '/paired/' >"$work/paired.csv"
awk -F, '
  FNR == 1 { file++ }
  file == 2 && /^name,/ { for (i = 1; i <= NF; i++) if ($i ~ /ratio/) rcol = i; next }
  /^"[A-Za-z0-9_]+\/(qelvo|openssl|paired)\/[0-9]+"/ {
    name = $1; gsub(/"/, "", name)
    if (name ~ /_(mean|median|stddev|cv)$/) next
    if (file == 1) {
      cpu = $4 + 0
      if (!(name in best) || cpu < best[name]) best[name] = cpu
    } else if (rcol) {
      ratios[name] = ratios[name] " " $rcol
    }
  }
  END {
    print "| algorithm | bytes | qelvo-lc ns | OpenSSL ns | ratio | paired ratio |"
    print "|---|---:|---:|---:|---:|---:|"
    n = split("SHA1 SHA256 SHA512 SHA3_256 HMAC_SHA256", algs, " ")
    split("16 1024 16384", sizes, " ")
    for (i = 1; i <= n; i++) for (j = 1; j <= 3; j++) {
      q = algs[i] "/qelvo/" sizes[j]; o = algs[i] "/openssl/" sizes[j]; p = algs[i] "/paired/" sizes[j]
      if (!((q in best) && (o in best))) continue
      paired = "-"
      if (p in ratios) {
        k = split(ratios[p], r, " ")
        for (a = 2; a <= k; a++) for (b = a; b > 1 && r[b - 1] + 0 > r[b] + 0; b--) {
          t = r[b]; r[b] = r[b - 1]; r[b - 1] = t
        }
        paired = sprintf("%.2f", k % 2 ? r[(k + 1) / 2] : (r[k / 2] + r[k / 2 + 1]) / 2)
      }
      printf "| %s | %s | %.0f | %.0f | %.2f | %s |\n", algs[i], sizes[j], best[q], best[o], best[o] / best[q], paired
    }
  }' "$work/sides.csv" "$work/paired.csv"
