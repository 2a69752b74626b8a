# shellcheck shell=bash
# Sourced by the test scripts: starts the test broker node and stops it when
# the script ends, but only if the script started it. The cluster that the
# cluster tests start (scripts/cluster-for-tests.sh) is stopped then too, for
# a run interrupted before ctest stopped it, unless the caller runs no
# cluster tests and says so with node_without_cluster=yes. A node that runs
# in another network namespace is never stopped here: the start refuses it.
source scripts/netns.sh
node_was_running=no
if bash scripts/rabbitmq.sh status >/dev/null; then
  node_was_running=yes
fi
stop_node_we_started() {
  if [[ ${node_without_cluster:-no} != yes ]]; then
    bash scripts/cluster-for-tests.sh down || true
  fi
  if [[ $node_was_running == no ]]; then
    netns_stop_node || true
  fi
}
trap stop_node_we_started EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
bash scripts/rabbitmq.sh start
