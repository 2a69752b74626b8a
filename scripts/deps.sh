#!/usr/bin/env bash
# Installs what the build, the tests and scripts/run.sh need, from Debian's
# packages. Safe to run again: apt is skipped when everything is present.
set -euo pipefail

packages=(
  build-essential g++ cmake make       # the build
  libgtest-dev                         # unit tests (GoogleTest)
  libbenchmark-dev                     # the codec's micro-benchmarks (Google Benchmark)
  libssl-dev openssl                   # TLS, and the test node's throw-away CA
  python3 python3-pika                 # end-to-end tests and their publisher
  rabbitmq-server                      # the real broker the tests run against
  amqp-tools librabbitmq-dev           # publishing from scripts, benchmarks
  clang-14 libclang-rt-14-dev          # sanitizer and fuzzing builds
  python3-clang-14                     # the layout test's reading of src/ (nothing unused)
  unicode-data                         # printable-character table for quoting
  dpkg-dev groff-base binutils         # the Debian package, its manual page, readelf
  lintian                              # Debian's checks of the package
  iproute2                             # ip and ss: the test nodes' network namespace,
                                       # and what holds a port they need
)

# Extra packages for one caller (the benchmark passes its own).
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ "$status" == installed ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  echo "deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "deps: installing ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  echo "deps: must run as root to install packages" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# The tests start their own broker node; keep the package's service from
# starting one on the same ports while it installs.
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
