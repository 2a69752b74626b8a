#!/usr/bin/env bash
# The three-node cluster for the cluster tests, as ctest's fixture runs it:
# `up` starts it unless it runs already and notes that it did; `down` stops
# it only when `up` started it. scripts/node-for-tests.sh calls `down` too,
# for a test run that was interrupted before ctest's own `down`. The mark
# names the network namespace of the run that started it, so that a run in
# another one never stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
mark=${QR_CLUSTER_DIR:-/tmp/queue-reader-cluster}/started-by-tests
here=$(readlink /proc/$$/ns/net)

case "${1:-}" in
  up)
    if bash scripts/rabbitmq.sh cluster status >/dev/null; then
      rm -f "$mark"
      echo "cluster: running already; left running afterwards"
    else
      bash scripts/rabbitmq.sh cluster start
      echo "$here" >"$mark"
    fi
    ;;
  down)
    if [[ -e $mark && $(cat "$mark") == "$here" ]]; then
      rm -f "$mark"
      bash scripts/rabbitmq.sh cluster stop
    fi
    ;;
  *)
    echo "usage: $0 up | down" >&2
    exit 2
    ;;
esac
