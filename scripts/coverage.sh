#!/usr/bin/env bash
# Builds queue-reader with line counting into build-coverage, runs the unit
# tests and the end-to-end tests but the cluster ones against the test
# RabbitMQ node, and prints the lines run per file of src/. It shows which
# paths no test reaches; there is no figure to meet.
#
#   bash scripts/coverage.sh [CTEST ARGS]   e.g. -R 'e2e' or -E 'rabbit'
#   COVERAGE_KEEP=1   add to the counts of the last run instead of starting
#                     afresh (to run the tests in parts)
#   COVERAGE_DIR      another build directory
#   COVERAGE_HTML=F   also write a page per file, with every line, to F
#
# The node is started unless it runs (as root, in a private network
# namespace: scripts/netns.sh), and stopped afterwards only if this
# script started it. Exit status 1 when a test failed; the report is printed
# either way.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${COVERAGE_DIR:-build-coverage}

source scripts/netns.sh
netns_inside || bash scripts/deps.sh gcovr >/dev/null
netns_enter "$@"

# -O0: the counts map onto the source lines as written.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCOVERAGE=ON >/dev/null
cmake --build "$dir" -j2 --target queue-reader unit-tests

if [[ ${COVERAGE_KEEP:-0} != 1 ]]; then
  find "$dir" -name '*.gcda' -delete
fi

# No cluster tests here, so a cluster that other tests started is left alone.
node_without_cluster=yes
source scripts/node-for-tests.sh

status=0
ctest --test-dir "$dir" --output-on-failure -j3 --timeout 600 --no-tests=error "$@" || status=1

echo "== lines run, per file of src/"
gcovr --root . --filter 'src/' --object-directory "$dir" -j 2 \
  --sort-percentage ${COVERAGE_HTML:+--html-details "$COVERAGE_HTML"} "$dir"
exit "$status"
