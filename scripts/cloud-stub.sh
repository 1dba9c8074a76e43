#!/usr/bin/env bash
# Starts, stops and steers the cloud stand-in (testing/cloud-stub).
#
#   scripts/cloud-stub.sh start [DIR] [OPTION...]  start it serving DIR (a new temporary directory
#                                                   when absent), print DIR when ready; options go
#                                                   to the stand-in (--tls-min V, --tls-max V)
#   scripts/cloud-stub.sh stop DIR                 stop the stand-in serving DIR
#   scripts/cloud-stub.sh ctl DIR METHOD PATH [JSON]
#                                                   one control request, print the answer:
#                                                   POST /script {"method"?, "path", "answers"},
#                                                   POST /reset, GET /requests, GET /connections
#
# Clients reach it at https://localhost:$(cat DIR/https-port) trusting DIR/ca.pem
# (SSL_CERT_FILE=DIR/ca.pem), or at http://127.0.0.1:$(cat DIR/http-port).
# The binary is $KESTRION_CLOUD_STUB, else the first build*/testing/cloud-stub/kestrion-cloud-stub.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"

find_stub() {
  if [ -n "${KESTRION_CLOUD_STUB:-}" ]; then
    echo "$KESTRION_CLOUD_STUB"
    return
  fi
  local candidate
  for candidate in "$root"/build*/testing/cloud-stub/kestrion-cloud-stub "$root"/build/*/testing/cloud-stub/kestrion-cloud-stub; do
    if [ -x "$candidate" ]; then
      echo "$candidate"
      return
    fi
  done
  echo "kestrion-cloud-stub not found: build it or set KESTRION_CLOUD_STUB" >&2
  exit 1
}

cmd="${1:-}"
shift || true
case "$cmd" in
  start)
    dir="${1:-}"
    [ $# -gt 0 ] && shift
    if [ -z "$dir" ]; then dir="$(mktemp -d "${TMPDIR:-/tmp}/cloud-stub.XXXXXX")"; fi
    mkdir -p "$dir"
    rm -f "$dir/control-port" "$dir/pid"
    stub="$(find_stub)"
    nohup "$stub" --dir "$dir" "$@" >"$dir/stub.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 300); do
      if [ -s "$dir/control-port" ]; then
        echo "$dir"
        exit 0
      fi
      if ! kill -0 "$pid" 2>/dev/null; then
        echo "cloud-stub: the stand-in ended:" >&2
        cat "$dir/stub.log" >&2
        exit 1
      fi
      sleep 0.1
    done
    echo "cloud-stub: not ready after 30 s" >&2
    kill "$pid" 2>/dev/null || true
    exit 1
    ;;
  stop)
    dir="${1:?usage: cloud-stub.sh stop DIR}"
    if [ -s "$dir/pid" ]; then
      pid="$(cat "$dir/pid")"
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      rm -f "$dir/pid" "$dir/control-port"
    fi
    ;;
  ctl)
    dir="${1:?usage: cloud-stub.sh ctl DIR METHOD PATH [JSON]}"
    method="${2:?method}"
    path="${3:?path}"
    body="${4:-}"
    port="$(cat "$dir/control-port")"
    curl -sS -X "$method" ${body:+--data-binary "$body"} "http://127.0.0.1:$port$path"
    echo
    ;;
  *)
    sed -n '2,15p' "$0" >&2
    exit 2
    ;;
esac
