# shellcheck shell=bash
# Sourced by the scripts that start the test nodes (run.sh, test.sh,
# sanitize.sh, coverage.sh) and by rabbitmq.sh. As root, where the kernel
# allows it, `netns_enter "$@"` runs the calling script again in a private
# network namespace that has loopback alone (127.0.0.0/8 and ::1): a system
# broker, an epmd or anything else on the host's ports is then never in the
# way of the test nodes, and no test traffic leaves loopback. unshare and the
# shells exec into one another, so the script keeps its PID, its signals and
# its exit status. The namespace lives as long as something runs in it: the
# scripts stop the nodes they started, and it is gone when they end.
#
# The script stays on the host where a test node started there already runs
# (`bash scripts/rabbitmq.sh start`), and uses that one; with
# netns_with_cluster=yes set, where the test cluster runs there too.
#
#   QR_NETNS=0         stay on the host: the nodes need the host's ports
#   QR_NETNS_INSIDE=1  set in the namespace, for the scripts called there

netns_inside() { [[ ${QR_NETNS_INSIDE:-} == 1 ]]; }

# Why no network namespace can be made here; nothing when one can.
netns_why_not() {
  local err
  if [[ ${QR_NETNS:-1} == 0 ]]; then
    echo "QR_NETNS=0"
  elif [[ $(id -u) -ne 0 ]]; then
    echo "not root"
  elif ! command -v ip >/dev/null; then
    echo "no ip(8): scripts/deps.sh installs iproute2"
  elif ! err=$(unshare --net -- ip link set lo up 2>&1); then
    echo "unshare --net failed: ${err:-no reason given}"
  fi
}

# Whether process $1 runs in this shell's network namespace. Where its
# namespace cannot be read (another user's process), it is taken to.
netns_same() {
  local theirs
  theirs=$(readlink "/proc/$1/ns/net" 2>/dev/null) || return 0
  [[ $theirs == "$(readlink "/proc/$$/ns/net")" ]]
}

# Stops the test node, but not one that runs in another network namespace:
# that is another run's, whatever came of this script's own start.
netns_stop_node() {
  local status=0
  bash scripts/rabbitmq.sh status >/dev/null || status=$?
  ((status == 3)) || bash scripts/rabbitmq.sh stop
}

netns_enter() { # the calling script's arguments
  netns_inside && return 0
  local here=scripts/rabbitmq.sh why
  if bash "$here" status >/dev/null 2>&1; then
    echo "netns: the test node runs on the host already; using it there" >&2
    return 0
  fi
  if [[ ${netns_with_cluster:-no} == yes ]] && bash "$here" cluster status >/dev/null 2>&1; then
    echo "netns: the test cluster runs on the host already; using it there" >&2
    return 0
  fi
  why=$(netns_why_not)
  if [[ -n $why ]]; then
    echo "netns: no private network namespace ($why); the test nodes use the host's ports" >&2
    return 0
  fi
  echo "netns: the rest of ${0##*/} runs in a private network namespace (loopback alone)" >&2
  # The callers run from the tree's root, where scripts/ is.
  exec unshare --net -- bash -c 'ip link set lo up && export QR_NETNS_INSIDE=1 && exec bash "$@"' \
    netns "scripts/${0##*/}" "$@"
}
