#!/usr/bin/env bash
# Builds the libFuzzer targets fuzz/fuzz_*.cpp into build-fuzz/ (clang 14,
# with AddressSanitizer and UndefinedBehaviorSanitizer) and runs each one for
# a bounded time on a copy of its seed corpus fuzz/corpus/<name>/. Exit
# status 0 only when every target built and ran without a crash.
#
#   bash scripts/fuzz.sh                    20 s per target (the CI run)
#   FUZZ_SECONDS=600 bash scripts/fuzz.sh   the longer run
#   FUZZ_TARGETS="url quote" bash scripts/fuzz.sh   some targets only
#   FUZZ_STEP=build (or run)                only build the targets, or only
#                                           run those built before
#
# A crash leaves its input in build-fuzz/artifacts/; run the target on that
# file alone to replay it, e.g. build-fuzz/fuzz_url build-fuzz/artifacts/url-crash-...
# Once mended, copy the input into the target's corpus so that every run
# checks it again.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${FUZZ_SECONDS:-20}
CXX=${FUZZ_CXX:-clang++-14}
OUT=build-fuzz
JOBS=${FUZZ_JOBS:-2}
STEP=${FUZZ_STEP:-all}
case $STEP in
  all | build | run) ;;
  *)
    echo "fuzz: unknown step '$STEP' (build, run or all)" >&2
    exit 2
    ;;
esac

if ! command -v "$CXX" >/dev/null; then
  echo "fuzz: $CXX not found (scripts/deps.sh installs clang-14 and libclang-rt-14-dev)" >&2
  exit 1
fi

targets=()
if [[ -n ${FUZZ_TARGETS:-} ]]; then
  for t in $FUZZ_TARGETS; do targets+=("$t"); done
else
  for f in fuzz/fuzz_*.cpp; do
    t=${f#fuzz/fuzz_}
    targets+=("${t%.cpp}")
  done
fi

# The parts of the program that the targets reach, none of which does I/O:
# the protocol core (codec and session), the URL rules and the writing of the
# broker URL, the option parser and integer reader, quoting; and what the
# tests share (tests/support/: the codec's other side, feeding the session).
sources=(src/amqp/*.cpp src/amqp/codec/*.cpp src/broker/url.cpp
         src/flags/*.cpp src/quote/*.cpp src/reader/broker_url.cpp
         tests/support/*.cpp)

flags=(-std=c++20 -g -O1 -Wall -Wextra -fno-omit-frame-pointer -Isrc -Itests
       -fsanitize=address,undefined -fno-sanitize-recover=all)

start=$SECONDS
if [[ $STEP != run ]]; then
  # Objects of sources gone since the last build must not reach the library.
  rm -rf "$OUT/obj"
  mkdir -p "$OUT/obj"
  echo "fuzz: building ${#sources[@]} sources and ${#targets[@]} targets in $OUT"
  # -fsanitize=fuzzer-no-link gives the library the coverage hooks, not a main.
  printf '%s\n' "${sources[@]}" | xargs -P "$JOBS" -I{} sh -c '
    src="$1"; shift
    obj='"$OUT"'/obj/$(echo "$src" | tr / _).o
    exec "$@" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
  ' sh {} "$CXX" "${flags[@]}"
  rm -f "$OUT/libfuzzcore.a"
  ar rcs "$OUT/libfuzzcore.a" "$OUT"/obj/*.o
  printf '%s\n' "${targets[@]}" | xargs -P "$JOBS" -I{} sh -c '
    t="$1"; shift
    exec "$@" -fsanitize=fuzzer fuzz/fuzz_$t.cpp '"$OUT"'/libfuzzcore.a -o '"$OUT"'/fuzz_$t
  ' sh {} "$CXX" "${flags[@]}"
  echo "fuzz: built in $((SECONDS - start)) s"
fi
[[ $STEP == build ]] && exit 0
mkdir -p "$OUT/artifacts" "$OUT/work"

run_target() { # name; its exit status is the fuzzer's
  local t=$1 seeds=fuzz/corpus/$1 work=$OUT/work/$1
  rm -rf "$work"
  mkdir -p "$work"
  if [[ -d $seeds ]]; then cp -r "$seeds"/. "$work"/; fi
  # Each input gets 10 s at most; a slower one counts as a hang. Leaks count too.
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$OUT/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$OUT/artifacts/$t-" "$work" \
      >"$OUT/fuzz_$t.log" 2>&1
}

report() { # name exit-status
  if [[ $2 != 0 ]]; then
    echo "fuzz_$1 FAILED; the end of its log ($OUT/fuzz_$1.log):" >&2
    tail -n 60 "$OUT/fuzz_$1.log" >&2
    status=1
  else
    echo "fuzz_$1: $(grep -E '^Done ' "$OUT/fuzz_$1.log"), $(grep -oE 'corp: [0-9]+/[0-9]+b' "$OUT/fuzz_$1.log" | tail -1)"
  fi
}

# $JOBS targets at a time, each on one core.
echo "fuzz: ${SECONDS_EACH} s per target, $JOBS at a time"
status=0
declare -A running=()
for t in "${targets[@]}"; do
  while ((${#running[@]} >= JOBS)); do
    wait -n || true
    for pid in "${!running[@]}"; do
      if ! kill -0 "$pid" 2>/dev/null; then
        wait "$pid" && rc=0 || rc=$?
        report "${running[$pid]}" "$rc"
        unset "running[$pid]"
      fi
    done
  done
  run_target "$t" &
  running[$!]=$t
done
for pid in "${!running[@]}"; do
  wait "$pid" && rc=0 || rc=$?
  report "${running[$pid]}" "$rc"
done
echo "fuzz: finished in $((SECONDS - start)) s, status $status"
exit "$status"
