#!/usr/bin/env bash
# Builds queue-reader and runs every test against a RabbitMQ node of its own:
# the normal build's tests, then, side by side, those of the checked builds
# (AddressSanitizer + UBSan, ThreadSanitizer), short fuzz runs and the unit
# tests of a build with clang. Exit status 0 only when all of them passed.
# QR_QUICK=1 runs the normal build's tests alone.
#
# The normal build's tests mostly wait, on the broker and on time-outs, so the
# other builds compile meanwhile, at a lower priority; each of those steps
# writes its log to build-logs/, shown once it ends.
#
# As root, all of it runs in a private network namespace, with loopback alone,
# unless a test node or the test cluster runs on the host already
# (scripts/netns.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/netns.sh
netns_inside || bash scripts/deps.sh
netns_with_cluster=yes
netns_enter "$@"

# Both compilers' warnings fail the build here.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build -j2

source scripts/node-for-tests.sh

status=0
run_ctest() { # build dir, then ctest's own arguments
  local dir=$1
  shift
  echo "== tests in $dir"
  ctest --test-dir "$dir" --output-on-failure -j3 --timeout 300 --no-tests=error "$@" || status=1
  # The explorer's and the chaos runs' figures, which ctest keeps in its log
  # for a test that passed.
  grep -E '^(explore|chaos): ' "$dir/Testing/Temporary/LastTest.log" || true
}

if [[ ${QR_QUICK:-0} == 1 ]]; then
  run_ctest build
  echo "test.sh: finished in $SECONDS s, status $status"
  exit "$status"
fi

logs=build-logs
rm -rf "$logs"
mkdir -p "$logs"

# The other builds, one after the other, beside the normal build's tests.
(
  set -e
  nice -n 10 env SANITIZE_STEP=build bash scripts/sanitize.sh
  nice -n 10 env FUZZ_STEP=build bash scripts/fuzz.sh
  nice -n 10 cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  nice -n 10 cmake --build build-clang -j2 --target queue-reader unit-tests explore-session
) >"$logs/builds.log" 2>&1 &
builds=$!

run_ctest build

if ! wait "$builds"; then
  echo "== a build failed; its log ($logs/builds.log):"
  cat "$logs/builds.log"
  echo "test.sh: finished in $SECONDS s, status 1"
  exit 1
fi

# The checked builds' tests, the fuzz runs and clang's unit tests, side by
# side: the address build's end-to-end tests wait as the normal ones do, and
# the fuzzers take one core at a lower priority.
SANITIZE_STEP=test SANITIZE_BUILDS=address SOAK_RUNS=${SOAK_RUNS_CHECKED:-8} \
  bash scripts/sanitize.sh >"$logs/address.log" 2>&1 &
address=$!
SANITIZE_STEP=test SANITIZE_BUILDS=thread bash scripts/sanitize.sh >"$logs/thread.log" 2>&1 &
thread=$!
nice -n 10 env FUZZ_STEP=run FUZZ_JOBS=1 bash scripts/fuzz.sh >"$logs/fuzz.log" 2>&1 &
fuzz=$!
(
  echo "== unit tests built with clang"
  ctest --test-dir build-clang --output-on-failure -j2 --no-tests=error -E '^(e2e|layout|ship|cluster|explore)\.'
) >"$logs/clang.log" 2>&1 &
clang=$!

for step in address thread fuzz clang; do
  wait "${!step}" || status=1
  cat "$logs/$step.log"
done

echo "test.sh: finished in $SECONDS s, status $status"
exit "$status"
