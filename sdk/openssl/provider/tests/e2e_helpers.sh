# shellcheck shell=bash
# Shared by the end-to-end scripts: the checks' tally and the module's environment for a simulated
# cluster. Sourced.

# The checks' tally: `fail MESSAGE` prints the message and counts a failure, `pass` a success.
passed=0
failed=0
fail() {
  echo "FAIL: $*"
  failed=$((failed + 1))
}
pass() { passed=$((passed + 1)); }

# module_env SIM MODULE CLUSTER CNF: writes CNF, the openssl.cnf that loads MODULE (SIM is
# scripts/sim-cluster.sh), and exports the configuration file and PIN of the simulated cluster in
# CLUSTER. Then `with_module COMMAND...` runs COMMAND with CNF and `stock COMMAND...` with stock
# OpenSSL alone (what verifies the module's signatures).
module_env() {
  "$1" openssl-cnf "$2" "$4"
  module_cnf="$4"
  export KESTRION_CONFIG_FILENAME="$3/kestrion_config.json"
  KESTRION_PIN="$(cat "$3/pin")"
  export KESTRION_PIN
}
with_module() { OPENSSL_CONF="$module_cnf" "$@"; }
stock() { OPENSSL_CONF=/dev/null "$@"; }
