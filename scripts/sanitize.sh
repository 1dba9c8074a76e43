#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers.
#
#   scripts/sanitize.sh [address|thread|all] [CTEST_ARGS...]
#
#   address  AddressSanitizer + UndefinedBehaviorSanitizer build in build/asan: the unit and sim
#            tests, then the e2e ones, whose system `openssl` gets the sanitizer runtime and
#            libstdc++ preloaded so it can load the instrumented module
#   thread   ThreadSanitizer build in build/tsan: every test but those that drive the system's
#            own programs (`openssl`, nginx), which are not instrumented; the races reported
#            inside OpenSSL's own uninstrumented code are suppressed by scripts/tsan.supp
#   all      both (the default)
#
# Extra arguments go to every ctest call (for example -R session to run a subset). Tests that
# cannot run under a sanitizer (memory locking, thread counts) skip themselves. JOBS sets the
# parallelism (default 3: the machine is shared). TARGETS (names separated by spaces) builds only
# those targets; give ctest a matching -R then. SIM_BUILD=DIR runs the tests against an
# uninstrumented simulator built in DIR (a Release build of that one target): the instrumented
# simulator needs the instrumented crypto library, whose build alone takes over half an hour.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

mode="${1:-all}"
[ $# -gt 0 ] && shift
jobs="${JOBS:-3}"
# The e2e scripts give each program this many times their usual time limit (an instrumented
# module starts and signs several times slower).
export KESTRION_SLOWDOWN=5
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

configure_and_build() {
  local dir="$1" sanitize="$2" sim=() targets=()
  if [ -n "${SIM_BUILD:-}" ]; then
    cmake -S . -B "$SIM_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$SIM_BUILD" -j "$jobs" --target kestrion-hsm-sim
    sim=(-DKESTRION_HSM_SIM_PROGRAM="$(cd "$SIM_BUILD" && pwd)/testing/hsm-sim/kestrion-hsm-sim")
  else
    sim=(-DKESTRION_HSM_SIM_PROGRAM=)
  fi
  # shellcheck disable=SC2206 # a list of target names
  [ -n "${TARGETS:-}" ] && targets=(--target ${TARGETS})
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTRION_SANITIZE="$sanitize" -DKESTRION_BUILD_BENCH=OFF "${sim[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" "${targets[@]}"
}

run_address() {
  configure_and_build build/asan ON
  export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  (cd build/asan && ctest --output-on-failure -j "$jobs" --timeout 900 -LE e2e "$@")

  # The system's `openssl` and nginx are not instrumented: the sanitizer runtime must come first
  # in the process, and libstdc++ must be there before the module so the runtime's interceptors
  # see its allocations. Wrappers earlier in PATH do that for every e2e test that runs them.
  local asan ubsan cxx status=0
  asan="$(g++ -print-file-name=libasan.so)"
  ubsan="$(g++ -print-file-name=libubsan.so)"
  cxx="$(g++ -print-file-name=libstdc++.so.6)"
  wrap_hosts "$asan:$ubsan:$cxx"
  (cd build/asan && PATH="$wrap:$PATH" ctest --output-on-failure -j "$jobs" --timeout 900 -L e2e "$@") ||
    status=$?
  host_reports || status=1
  return "$status"
}

# Writes a wrapper for each host program of the e2e tests into $wrap (global: the EXIT trap
# removes it after the caller has returned) that preloads the libraries named. The hosts write
# their reports to files under $wrap/reports: nginx detaches from the terminal, its workers'
# stderr goes nowhere and a worker that dies is replaced, so the test alone would not notice.
wrap_hosts() {
  local preload="$1" program real
  wrap="$(mktemp -d)"
  trap 'rm -rf "$wrap"' EXIT
  # nginx workers run as another user: they must reach the reports directory too.
  chmod 755 "$wrap"
  mkdir -m 1777 "$wrap/reports"
  for program in openssl nginx; do
    real="$(command -v "$program" || true)"
    [ -n "$real" ] || continue
    # Leaks are checked in the hosts too; what the hosts' own code leaves at exit is suppressed
    # by scripts/lsan.supp.
    cat >"$wrap/$program" <<EOF
#!/bin/sh
ASAN_OPTIONS="\${ASAN_OPTIONS:+\$ASAN_OPTIONS:}log_path=$wrap/reports/$program" \\
UBSAN_OPTIONS="\${UBSAN_OPTIONS:+\$UBSAN_OPTIONS:}log_path=$wrap/reports/$program" \\
LSAN_OPTIONS="\${LSAN_OPTIONS:+\$LSAN_OPTIONS:}suppressions=$root/scripts/lsan.supp:print_suppressions=0" \\
LD_PRELOAD="$preload\${LD_PRELOAD:+:\$LD_PRELOAD}" exec "$real" "\$@"
EOF
    chmod +x "$wrap/$program"
  done
}

# Prints the reports the wrapped hosts wrote; false if there are any.
host_reports() {
  local report clean=0
  for report in "$wrap"/reports/*; do
    [ -e "$report" ] || continue
    echo "== sanitizer report of a host: ${report##*/}" >&2
    cat "$report" >&2
    clean=1
  done
  return "$clean"
}

run_thread() {
  configure_and_build build/tsan thread
  # second_deadlock_stack: both stacks of a lock-order report. die_after_fork=0: the module
  # restarts its threads in a forked child by design; ThreadSanitizer stops checking a child of
  # a process with threads, which it would otherwise end at the first thread the child starts.
  # report_signal_unsafe=0: the module installs no signal handler; the hosts of the exit tests
  # call exit() from one on purpose (as an Apache prefork child does), and the exit's own
  # clean-up (thread_local destructors, the C library's exit handlers) then frees memory there.
  # report_thread_leaks=0: when the host exits, the module's threads are asked to end and are
  # never joined (the exit may come from a signal handler or inside setuid); the teardown and
  # fork tests count the process's threads themselves wherever a thread must have been joined.
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:report_signal_unsafe=0:report_thread_leaks=0:suppressions=$root/scripts/tsan.supp"
  # The tests that run the system's programs loading the module (label system_hosts: openssl,
  # nginx, Apache, HAProxy, Python) cannot run: an uninstrumented program cannot load a module
  # built with ThreadSanitizer. The command-line oracle of the binding tests would only watch
  # uninstrumented code.
  (cd build/tsan && ctest --output-on-failure -j "$jobs" --timeout 900 -LE system_hosts \
    -E '^openssl_sys_binding_cli_tests$' "$@")
}

case "$mode" in
  address) run_address "$@" ;;
  thread) run_thread "$@" ;;
  all)
    run_address "$@"
    run_thread "$@"
    ;;
  *)
    echo "usage: $0 [address|thread|all] [CTEST_ARGS...]" >&2
    exit 2
    ;;
esac
