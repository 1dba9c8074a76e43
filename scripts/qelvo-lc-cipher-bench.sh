#!/usr/bin/env bash
# qelvo-lc ciphers against OpenSSL EVP, side by side in one run.
#
#   scripts/qelvo-lc-cipher-bench.sh [BUILD_DIR]      (default build/dev)
#
# Runs qelvo_lc_cipher_bench with the two sides interleaved at random and repeated, keeps the
# lowest CPU time of each, and prints a Markdown table: time per operation and the speed ratio
# (OpenSSL time / qelvo-lc time; above 1 means qelvo-lc is faster). Exits non-zero only when the
# run fails, never on a figure. QELVO_BENCH_REPETITIONS (default 15).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$root/build/dev}")"
cmake --build "$build" -j"${BENCH_JOBS:-3}" --target qelvo_lc_cipher_bench >/dev/null
"$build/bench/qelvo_lc_cipher_bench" --benchmark_min_time=0.05 \
  --benchmark_repetitions="${QELVO_BENCH_REPETITIONS:-15}" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=false \
  --benchmark_format=csv 2>/dev/null |
  awk -F, '
    /^"[A-Za-z0-9_]+\/(qelvo|openssl)\/[0-9]+"/ {
      name = $1; gsub(/"/, "", name)
      if (name ~ /_(mean|median|stddev|cv)$/) next
      cpu = $4 + 0
      if (!(name in best) || cpu < best[name]) best[name] = cpu
    }
    END {
      print "| algorithm | bytes | qelvo-lc ns | OpenSSL ns | ratio |"
      print "|---|---:|---:|---:|---:|"
      n = split("AES128GCM_SEAL AES128GCM_SEAL_NOVEC AES128GCM_OPEN AES256GCM_SEAL AES256GCM_OPEN CHACHA20POLY1305_SEAL CHACHA20POLY1305_OPEN AES128CTR", algs, " ")
      split("16 1024 16384", sizes, " ")
      for (i = 1; i <= n; i++) for (j = 1; j <= 3; j++) {
        q = algs[i] "/qelvo/" sizes[j]; o = algs[i] "/openssl/" sizes[j]
        if ((q in best) && (o in best))
          printf "| %s | %s | %.0f | %.0f | %.2f |\n", algs[i], sizes[j], best[q], best[o], best[o] / best[q]
      }
    }'
