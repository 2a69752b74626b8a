#!/usr/bin/env bash
# Builds queue-reader and runs every test against a RabbitMQ node of its own:
# first the normal build, then the checked builds. Exit status 0 only when all
# of them passed. QR_QUICK=1 runs the normal build's tests alone.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2

# Stop the node at the end only if this script started it.
node_was_running=no
if bash scripts/rabbitmq.sh status >/dev/null; then
  node_was_running=yes
fi
cleanup() {
  if [[ $node_was_running == no ]]; then
    bash scripts/rabbitmq.sh stop || true
  fi
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
bash scripts/rabbitmq.sh start

status=0
run_ctest() { # build dir
  echo "== tests in $1"
  ctest --test-dir "$1" --output-on-failure -j2 --timeout 300 --no-tests=error || status=1
}

run_ctest build

if [[ ${QR_QUICK:-0} != 1 ]]; then
  # ---- Checked builds -------------------------------------------------------
  # AddressSanitizer + UndefinedBehaviorSanitizer: every unit and end-to-end
  # test again; the e2e tests run this build's binary (ctest sets QUEUE_READER).
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined
  cmake --build build-asan -j2
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    run_ctest build-asan

  # ThreadSanitizer build of the concurrency tests (-DSANITIZE=thread): to come.

  # Short fuzz runs of the codec's fuzz targets (clang-14, libFuzzer): to come.
fi

exit "$status"
