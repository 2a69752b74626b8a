#!/usr/bin/env bash
# Builds queue-reader, starts the test RabbitMQ node, puts three sample
# messages on the queue pelvane_durable and runs the program with its defaults
# (plus any options given to this script). Exits with the program's status.
# The node is stopped afterwards unless it was running before; to keep one
# running, start it first with `bash scripts/rabbitmq.sh start`
# (stop it with `bash scripts/rabbitmq.sh stop`). As root, a node of its own
# runs in a private network namespace, with loopback alone (scripts/netns.sh):
# the program reaches no broker but that one there.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/netns.sh
netns_inside || bash scripts/deps.sh >&2
netns_enter "$@"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
# The program alone: the tests and the micro-benchmarks are built where they
# are run (scripts/test.sh, bench/).
cmake --build build -j2 --target queue-reader manpage >&2

# One in another network namespace is never stopped here: the start refuses it.
node_was_running=no
if bash scripts/rabbitmq.sh status >/dev/null; then
  node_was_running=yes
fi
cleanup() {
  if [[ $node_was_running == no ]]; then
    netns_stop_node >&2 || true
  fi
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
bash scripts/rabbitmq.sh start >&2

for body in "first message" "second message" "third message"; do
  amqp-publish --url amqp://kvol:kvol@localhost:5672 -r pelvane_durable -b "$body"$'\n'
done

status=0
./build/queue-reader "$@" || status=$?
exit "$status"
