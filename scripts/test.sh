#!/usr/bin/env bash
# Builds queue-reader and runs every test against a RabbitMQ node of its own:
# first the normal build, then the checked builds. Exit status 0 only when all
# of them passed. QR_QUICK=1 runs the normal build's tests alone.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2

source scripts/node-for-tests.sh

status=0
run_ctest() { # build dir
  echo "== tests in $1"
  ctest --test-dir "$1" --output-on-failure -j3 --timeout 300 --no-tests=error || status=1
}

run_ctest build

if [[ ${QR_QUICK:-0} != 1 ]]; then
  # ---- Checked builds -------------------------------------------------------
  # AddressSanitizer + UBSan over the whole suite once more (a shorter soak),
  # ThreadSanitizer over the tests that drive the client's tasks hardest.
  SOAK_RUNS=${SOAK_RUNS_CHECKED:-8} bash scripts/sanitize.sh || status=1

  # Short fuzz runs of every libFuzzer target (clang-14).
  bash scripts/fuzz.sh || status=1
fi

echo "test.sh: finished in $SECONDS s, status $status"
exit "$status"
