#!/usr/bin/env bash
# Builds the checked builds and runs the tests in them, against a RabbitMQ
# node of our own (started here unless it runs already; as root, in a
# private network namespace: scripts/netns.sh). Exit status 0 only
# when every build and every test passed without a sanitizer report.
#
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer: every unit and
#               end-to-end test, the soak through the fault proxy included
#   build-tsan  ThreadSanitizer: the unit tests and the end-to-end tests of the
#               loop, which look a host name up on a thread of its own (the
#               program's only other thread)
#
#   SANITIZE_BUILDS="thread"   one of the two only (default "address thread")
#   SANITIZE_STEP=build        only build them; =test only run the tests of
#                              builds made before (default: both)
#   ASAN_EXCLUDE=REGEX          tests the AddressSanitizer build leaves out
#   SOAK_RUNS                  runs of the soak in the address build
#   ASAN_DIR, TSAN_DIR         other build directories
#
# A report goes to standard error, which the end-to-end tests compare
# exactly, and ends the process with its own exit status; either fails the test.
set -euo pipefail
cd "$(dirname "$0")/.."

builds=${SANITIZE_BUILDS:-address thread}
step=${SANITIZE_STEP:-all}
case $step in
  all | build | test) ;;
  *)
    echo "sanitize: unknown step '$step' (build, test or all)" >&2
    exit 2
    ;;
esac
building() { [[ $step != test ]]; }
testing() { [[ $step != build ]]; }
ASAN_DIR=${ASAN_DIR:-build-asan}
TSAN_DIR=${TSAN_DIR:-build-tsan}

source scripts/netns.sh
netns_inside || bash scripts/deps.sh >/dev/null

if testing; then
  netns_enter "$@"
  source scripts/node-for-tests.sh
fi

# The end-to-end tests mostly wait on the broker and on time-outs: three at once.
status=0
start=$SECONDS

for build in $builds; do
  case $build in
    address)
      dir=$ASAN_DIR
      echo "== $dir: AddressSanitizer + UndefinedBehaviorSanitizer"
      if building; then
        cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined >/dev/null
        cmake --build "$dir" -j2 --target queue-reader unit-tests explore-session
      fi
      testing || continue
      # The program ends with _exit, so leaks are looked for only on the
      # paths that exit through exit(): a bad command line, a fatal line.
      ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1} \
      UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
        ctest --test-dir "$dir" --output-on-failure -j3 --timeout 600 --no-tests=error \
          ${ASAN_EXCLUDE:+-E "$ASAN_EXCLUDE"} || status=1
      grep -E '^(explore|chaos): ' "$dir/Testing/Temporary/LastTest.log" || true
      ;;
    thread)
      dir=$TSAN_DIR
      echo "== $dir: ThreadSanitizer"
      if building; then
        cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread >/dev/null
        cmake --build "$dir" -j2 --target queue-reader unit-tests explore-session
      fi
      testing || continue
      # A lookup that outlives its time-out is left to end on its own: no
      # thread-leak reports.
      TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:exitcode=66:report_thread_leaks=0:second_deadlock_stack=1} \
        ctest --test-dir "$dir" --output-on-failure -j3 --timeout 600 --no-tests=error \
          -E '^e2e\.test_(chaos|cli|url_faults|handshake|consume_fake|upkeep_fake|rabbit_.*)$' || status=1
      grep -E '^explore: ' "$dir/Testing/Temporary/LastTest.log" || true
      ;;
    *)
      echo "sanitize: unknown build '$build' (address or thread)" >&2
      exit 2
      ;;
  esac
  echo "sanitize: $build done after $((SECONDS - start)) s"
done

echo "sanitize: finished in $((SECONDS - start)) s, status $status"
exit "$status"
