#!/usr/bin/env bash
# Starts, stops and steers a simulated HSM cluster (testing/hsm-sim).
#
#   scripts/sim-cluster.sh start [N] [DIR] [OPTION...]
#                                            start N HSMs (default 3), print DIR when ready;
#                                            options go to the simulator: --addresses 127.A.B
#                                            puts HSM i on 127.A.B.i port 2223 (else kernel
#                                            ports on 127.0.0.1); --require-client-cert
#   scripts/sim-cluster.sh stop DIR          stop the cluster serving DIR
#   scripts/sim-cluster.sh ctl DIR JSON      send one control command, print the answer
#   scripts/sim-cluster.sh key DIR TYPE NAME [--hsms I,J,...]
#                                            create a persistent key pair (TYPE: rsa2048, rsa3072,
#                                            rsa4096, rsapss2048, ec-p224, ec-p256, ec-p384,
#                                            ec-p521, ec-secp256k1, ed25519) on every HSM or
#                                            those listed, write DIR/keys/NAME.pem, NAME.pub.pem,
#                                            NAME.crt and print the key handle
#   scripts/sim-cluster.sh openssl-cnf MODULE FILE
#                                            write an openssl.cnf that activates OpenSSL's default
#                                            provider and the module, preferring the module
#
# The binary is $KESTRION_HSM_SIM, else the first build*/testing/hsm-sim/kestrion-hsm-sim.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"

find_sim() {
  if [ -n "${KESTRION_HSM_SIM:-}" ]; then
    echo "$KESTRION_HSM_SIM"
    return
  fi
  local candidate
  for candidate in "$root"/build*/testing/hsm-sim/kestrion-hsm-sim "$root"/build/*/testing/hsm-sim/kestrion-hsm-sim; do
    if [ -x "$candidate" ]; then
      echo "$candidate"
      return
    fi
  done
  echo "kestrion-hsm-sim not found: build it or set KESTRION_HSM_SIM" >&2
  exit 1
}

usage() {
  sed -n '4,20p' "$0" >&2
  exit 2
}

stop_cluster() {
  local dir
  dir="$(cd "$1" 2>/dev/null && pwd)" || return 0
  [ -f "$dir/sim.pid" ] || return 0
  local pid
  pid="$(cat "$dir/sim.pid")"
  if [ -S "$dir/control.sock" ]; then
    "$(find_sim)" ctl "$dir" '{"cmd":"shutdown"}' >/dev/null 2>&1 || true
  fi
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$dir/sim.pid"; return 0; }
    sleep 0.1
  done
  # Only ever signal the simulator itself, never a process that reused a stale pid.
  if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "kestrion-hsm-sim serve --dir $dir"; then
    kill "$pid" 2>/dev/null || true
    # It ends as on the shut-down command, removing its files as it goes: a start in the same
    # directory must not begin before that (a loaded machine makes it slow).
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  rm -f "$dir/sim.pid"
}

cmd="${1:-}"
case "$cmd" in
  start)
    count="${2:-3}"
    dir="${3:-$root/build/hsm-sim-cluster}"
    shift $(( $# < 3 ? $# : 3 ))
    case "$count" in ''|*[!0-9]*) usage ;; esac
    sim="$(find_sim)"
    mkdir -p "$dir"
    dir="$(cd "$dir" && pwd)"
    stop_cluster "$dir"
    rm -f "$dir/ready"
    nohup "$sim" serve --dir "$dir" --hsms "$count" "$@" >"$dir/sim.log" 2>&1 </dev/null &
    pid=$!
    # Within a minute: a loaded machine makes the start slow, and a simulator that fails ends.
    for _ in $(seq 1 1200); do
      if [ -f "$dir/ready" ]; then
        echo "$dir"
        exit 0
      fi
      if ! kill -0 "$pid" 2>/dev/null; then
        echo "kestrion-hsm-sim exited; see $dir/sim.log" >&2
        cat "$dir/sim.log" >&2 || true
        exit 1
      fi
      sleep 0.05
    done
    echo "kestrion-hsm-sim did not become ready; see $dir/sim.log" >&2
    kill "$pid" 2>/dev/null || true
    exit 1
    ;;
  stop)
    [ $# -eq 2 ] || usage
    stop_cluster "$2"
    ;;
  ctl)
    [ $# -eq 3 ] || usage
    exec "$(find_sim)" ctl "$2" "$3"
    ;;
  key)
    [ $# -eq 4 ] || [ $# -eq 6 ] || usage
    dir="$2" type="$3" name="$4"
    # Checked here too, since they are put into a JSON text.
    case "$type" in ''|*[!a-z0-9-]*) usage ;; esac
    case "$name" in ''|.*|*[!A-Za-z0-9_.-]*) echo "key name: letters, digits, '_', '-', '.'" >&2; exit 2 ;; esac
    request="{\"cmd\":\"create_key\",\"type\":\"$type\",\"name\":\"$name\""
    if [ $# -eq 6 ]; then
      [ "$5" = "--hsms" ] || usage
      case "$6" in ''|*[!0-9,]*|,*|*,|*,,*) usage ;; esac
      request="$request,\"hsms\":[$6]"
    fi
    request="$request}"
    answer="$("$(find_sim)" ctl "$dir" "$request")" || { echo "$answer" >&2; exit 1; }
    handle="$(printf '%s' "$answer" | sed -n 's/.*"handle":\([0-9]*\).*/\1/p')"
    [ -n "$handle" ] || { echo "$answer" >&2; exit 1; }
    echo "$handle"
    ;;
  openssl-cnf)
    [ $# -eq 3 ] || usage
    cat >"$3" <<CNF
openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
alg_section = algorithm_sect
[provider_sect]
default = default_sect
kestrion = kestrion_sect
[default_sect]
activate = 1
[kestrion_sect]
module = $2
activate = 1
[algorithm_sect]
default_properties = ?provider=zirazevuriz_averezo_zuvidiva
CNF
    ;;
  *)
    usage
    ;;
esac
