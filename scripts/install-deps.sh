#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. Safe to run again.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config git
  libssl-dev openssl
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libfmt-dev libcli11-dev libre2-dev
  libarchive-dev libcurl4-openssl-dev libpugixml-dev
  libhowardhinnant-date-dev libsimde-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev nginx curl iproute2 python3 socat stunnel4 apache2 haproxy valgrind
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
