#!/usr/bin/env bash
# A RabbitMQ node of our own for the tests and scripts/run.sh, apart from the
# system's service: own directory, own node name, loopback only.
#
#   scripts/rabbitmq.sh start     start the node (a no-op when it runs already)
#   scripts/rabbitmq.sh stop      stop it, and the epmd it started, if any
#   scripts/rabbitmq.sh status    exit status 0 when it runs, 1 when not, 3 when
#                                 it runs in another network namespace (that
#                                 of a run of test.sh or run.sh: see netns.sh)
#   scripts/rabbitmq.sh ctl ARGS  run rabbitmqctl against it
#   scripts/rabbitmq.sh env       print its settings as NAME=value lines
#   scripts/rabbitmq.sh cluster   a cluster of three other nodes: see below
#
# Every start begins from an empty database: account kvol/kvol with all rights
# on vhost "/", a vhost "other" where kvol has no rights, the durable queue
# pelvane_durable, and no guest account. Plain AMQP listens on 127.0.0.1:5672
# and TLS on 127.0.0.1:5671, both also on [::1] when the machine has IPv6
# loopback. The TLS certificate comes from a throw-away CA made at each start:
# $QR_RABBIT_DIR/ca.pem; other-ca.pem is a second CA that signed nothing here.
#
# A node runs in the network namespace it was started in. From another one
# it can be stopped (by its PID) but not used, and no second node starts on
# its directory there: give that one a QR_RABBIT_DIR of its own.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"

DIR=${QR_RABBIT_DIR:-/tmp/queue-reader-rabbitmq}
NODE=queue-reader@localhost
AMQP_PORT=5672
AMQPS_PORT=5671
DIST_PORT=25672
RABBIT_BIN=/usr/lib/rabbitmq/bin

have_ipv6() {
  /usr/bin/python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null
}

# Everything the server scripts and rabbitmqctl read, pointed at $DIR. HOME
# is $DIR so that the node and rabbitmqctl share one Erlang cookie there.
rabbit_env() {
  env HOME="$DIR" LANG=C.UTF-8 LC_ALL=C.UTF-8 \
    RABBITMQ_NODENAME="$NODE" \
    RABBITMQ_CONF_ENV_FILE="$DIR/rabbitmq-env.conf" \
    RABBITMQ_CONFIG_FILE="$DIR/rabbitmq.conf" \
    RABBITMQ_ADVANCED_CONFIG_FILE="$DIR/advanced.config" \
    RABBITMQ_ENABLED_PLUGINS_FILE="$DIR/enabled_plugins" \
    RABBITMQ_MNESIA_BASE="$DIR/mnesia" \
    RABBITMQ_LOG_BASE="$DIR/log" \
    RABBITMQ_PID_FILE="$DIR/pid" \
    RABBITMQ_DIST_PORT="$DIST_PORT" \
    ERL_EPMD_ADDRESS=127.0.0.1 \
    RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}" \
    RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}" \
    "$@"
}

ctl() {
  local pid
  if pid=$(node_pid) && elsewhere "$pid" "$NODE" "$DIR" stop QR_RABBIT_DIR; then
    return 69
  fi
  # Without an epmd rabbitmqctl would start one that nobody stops; with
  # none running, no node runs either.
  if ! epmd -names >/dev/null 2>&1; then
    echo "rabbitmq: node $NODE not running (no epmd)" >&2
    return 69
  fi
  rabbit_env "$RABBIT_BIN/rabbitmqctl" -n "$NODE" "$@"
}

# The node's OS pid, when that process is alive and is an Erlang VM.
node_pid() {
  local pid
  pid=$(cat "$DIR/pid" 2>/dev/null) || return 1
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == beam* ]] || return 1
  echo "$pid"
}

accepts() { # host port
  (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

# What listens on TCP port $1: "NAME PID USER" a line, from ss(8). Empty
# where ss shows no process, as it shows none of another user's to a user
# who is not root.
port_holders() {
  local item name pid
  ss -Hltnp "sport = :$1" 2>/dev/null | grep -oE '\("[^"]*",pid=[0-9]+' | sort -u |
    while IFS= read -r item; do
      name=${item#'("'}
      name=${name%%'"'*}
      pid=${item##*pid=}
      echo "$name $pid $(stat -c %U "/proc/$pid" 2>/dev/null || echo unknown)"
    done
}

# Says who holds port $1 on address $2 and how to free it.
port_taken() {
  local port=$1 address=$2 holders name pid user why
  holders=$(port_holders "$port")
  if [[ -z $holders ]]; then
    echo "rabbitmq: port $port on $address is taken by a process that ss(8) does not name to" \
      "this user (as root: ss -ltnp 'sport = :$port'); stop that process to free it" >&2
  fi
  while read -r name pid user; do
    [[ -n $name ]] || continue
    if [[ $user == rabbitmq ]]; then
      # Debian's rabbitmq-server runs as the account of that name, from boot on.
      echo "rabbitmq: port $port on $address is taken by $name (pid $pid, user $user):" \
        "the system's RabbitMQ service (Debian's rabbitmq-server), which starts at boot" >&2
      if [[ -d /run/systemd/system ]]; then
        echo "rabbitmq: free it with 'systemctl stop rabbitmq-server', and keep it free" \
          "after a reboot with 'systemctl disable rabbitmq-server'" >&2
      else
        echo "rabbitmq: free it with 'service rabbitmq-server stop', and keep it free" \
          "after a reboot with 'update-rc.d rabbitmq-server disable'" >&2
      fi
    else
      echo "rabbitmq: port $port on $address is taken by $name (pid $pid, user $user);" \
        "stop that process to free it (kill $pid)" >&2
    fi
  done <<<"$holders"
  if ! netns_inside; then
    why=$(netns_why_not)
    echo "rabbitmq: run as root where a network namespace can be made, run.sh and test.sh" \
      "keep clear of the host's ports: their nodes run in a namespace of their own${why:+ (not here: $why)}" >&2
  fi
}

# Fails with port_taken's message when one of the ports is taken.
ports_free() { # address port...
  local address=$1 port
  shift
  for port in "$@"; do
    if accepts "$address" "$port"; then
      port_taken "$port" "$address"
      return 1
    fi
  done
}

# True, and says so, when the node of process $1 runs in another network
# namespace: it cannot be reached from here, and its directory takes no
# second node.
elsewhere() { # pid node directory stop-command variable
  netns_same "$1" && return 1
  echo "rabbitmq: node $2 runs in another network namespace (pid $1), out of reach" \
    "from here, with its data in $3: stop it with 'bash scripts/rabbitmq.sh $4'," \
    "or set $5 to another directory" >&2
}

# One start at a time on directory $1, from whichever network namespace (the
# ports no longer tell that one is under way): a second one waits for the
# first, then finds its node. The lock is held on descriptor 9 until this
# script ends; what outlives the script (a node, an epmd) starts without it.
lock_dir() {
  mkdir -p "$1"
  exec 9>"$1/start.lock"
  if ! flock -w 300 9; then
    echo "rabbitmq: another start in $1 has not ended within 300 s" >&2
    return 1
  fi
}

# Ends process $1 with SIGTERM (an orderly stop for a node), then SIGKILL
# if it is still there after 20 s.
terminate() {
  kill -TERM "$1" 2>/dev/null || true
  local deadline=$((SECONDS + 20))
  while kill -0 "$1" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
  kill -KILL "$1" 2>/dev/null || true
  while kill -0 "$1" 2>/dev/null; do sleep 0.1; done
}

listeners_up() {
  accepts 127.0.0.1 "$AMQP_PORT" && accepts 127.0.0.1 "$AMQPS_PORT" || return 1
  if have_ipv6; then
    accepts ::1 "$AMQP_PORT" && accepts ::1 "$AMQPS_PORT" || return 1
  fi
}

make_certificates() {
  local ossl=openssl
  cd "$DIR"
  rm -f ./*.pem ./*.csr ./*.ext
  for ca in ca other-ca; do
    $ossl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout "$ca-key.pem" -out "$ca.pem" -days 30 \
      -subj "/CN=queue-reader test $ca $(date +%s)" \
      -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  done
  rm -f other-ca-key.pem
  cat >server.ext <<'EOF'
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1,IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
  $ossl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout server-key.pem -out server.csr -subj "/CN=localhost" 2>/dev/null
  $ossl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem \
    -set_serial "0x$($ossl rand -hex 12)" -days 30 \
    -extfile server.ext -out server.pem 2>/dev/null
  rm -f server.csr server.ext
  chmod 600 ./*-key.pem
  cd - >/dev/null
}

write_config() {
  local v6=""
  if have_ipv6; then
    v6="listeners.tcp.v6 = ::1:$AMQP_PORT
listeners.ssl.v6 = ::1:$AMQPS_PORT"
  fi
  : >"$DIR/rabbitmq-env.conf"
  echo '[].' >"$DIR/enabled_plugins"
  echo '[].' >"$DIR/advanced.config"
  cat >"$DIR/rabbitmq.conf" <<EOF
listeners.tcp.v4 = 127.0.0.1:$AMQP_PORT
listeners.ssl.v4 = 127.0.0.1:$AMQPS_PORT
$v6
ssl_options.cacertfile = $DIR/ca.pem
ssl_options.certfile = $DIR/server.pem
ssl_options.keyfile = $DIR/server-key.pem
ssl_options.verify = verify_none
ssl_options.fail_if_no_peer_cert = false
heartbeat = 60
loopback_users = none
load_definitions = $DIR/definitions.json
log.console = false
log.file.level = info
EOF
  cat >"$DIR/definitions.json" <<'EOF'
{
  "users": [{"name": "kvol", "password": "kvol", "tags": "administrator"}],
  "vhosts": [{"name": "/"}, {"name": "other"}],
  "permissions": [{"user": "kvol", "vhost": "/",
                   "configure": ".*", "write": ".*", "read": ".*"}],
  "queues": [{"name": "pelvane_durable", "vhost": "/", "durable": true,
              "auto_delete": false, "arguments": {}}]
}
EOF
  if [[ ! -s "$DIR/.erlang.cookie" ]]; then
    (umask 077; od -An -N20 -tx1 /dev/urandom | tr -d ' \n' >"$DIR/.erlang.cookie")
  fi
  chmod 400 "$DIR/.erlang.cookie"
}

# Our own epmd on loopback unless one runs already; then it is not ours to stop.
ensure_epmd() {
  if epmd -names >/dev/null 2>&1; then
    return 0
  fi
  ERL_EPMD_ADDRESS=127.0.0.1 setsid epmd </dev/null >"$DIR/log/epmd.log" 2>&1 9>&- &
  echo $! >"$DIR/epmd.pid"
  local deadline=$((SECONDS + 10))
  until epmd -names >/dev/null 2>&1; do
    ((SECONDS < deadline)) || { echo "rabbitmq: epmd did not start" >&2; return 1; }
    sleep 0.1
  done
}

stop_own_epmd() {
  local pid
  pid=$(cat "$DIR/epmd.pid" 2>/dev/null) || return 0
  if [[ "$pid" =~ ^[0-9]+$ && "$(cat "/proc/$pid/comm" 2>/dev/null)" == epmd ]]; then
    kill "$pid" 2>/dev/null || true
    local deadline=$((SECONDS + 10))
    while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
  fi
  rm -f "$DIR/epmd.pid"
}

start() {
  lock_dir "$DIR" || return 1
  if pid=$(node_pid); then
    elsewhere "$pid" "$NODE" "$DIR" stop QR_RABBIT_DIR && return 1
    echo "rabbitmq: node $NODE already running (pid $pid)"
    return 0
  fi
  ports_free 127.0.0.1 "$AMQP_PORT" "$AMQPS_PORT" "$DIST_PORT" || return 1
  if have_ipv6; then ports_free ::1 "$AMQP_PORT" "$AMQPS_PORT" || return 1; fi
  rm -rf "$DIR/mnesia" "$DIR/log" "$DIR/pid"
  mkdir -p "$DIR/log"
  make_certificates
  write_config
  ensure_epmd

  rabbit_env setsid "$RABBIT_BIN/rabbitmq-server" </dev/null >"$DIR/log/startup.log" 2>&1 9>&- &
  local wrapper=$!
  echo "$wrapper" >"$DIR/wrapper.pid"

  local deadline=$((SECONDS + 60))
  until node_pid >/dev/null && listeners_up; do
    if ! kill -0 "$wrapper" 2>/dev/null; then
      echo "rabbitmq: node exited during start; last lines of its logs:" >&2
      tail -n 30 "$DIR/log/startup.log" "$DIR/log/$NODE.log" >&2 2>/dev/null || true
      stop_own_epmd
      return 1
    fi
    if ((SECONDS >= deadline)); then
      echo "rabbitmq: node did not come up within 60 s; see $DIR/log" >&2
      stop
      return 1
    fi
    sleep 0.2
  done
  ctl -q await_startup --timeout 60 >/dev/null
  echo "rabbitmq: node $NODE running (pid $(node_pid)), data in $DIR"
}

stop() {
  local pid wrapper
  if pid=$(node_pid); then
    if ! netns_same "$pid"; then
      echo "rabbitmq: node $NODE runs in another network namespace; terminating pid $pid" >&2
      terminate "$pid"
    # With the pid file, rabbitmqctl stop also waits for that process to end.
    elif ! rabbit_env timeout 90 "$RABBIT_BIN/rabbitmqctl" -n "$NODE" -q stop "$DIR/pid" >/dev/null 2>&1; then
      echo "rabbitmq: rabbitmqctl stop failed; terminating pid $pid" >&2
      terminate "$pid"
    fi
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
    echo "rabbitmq: node $NODE stopped"
  else
    echo "rabbitmq: node $NODE not running"
  fi
  # The wrapper shell of rabbitmq-server ends with the node; make sure.
  wrapper=$(cat "$DIR/wrapper.pid" 2>/dev/null || true)
  if [[ "$wrapper" =~ ^[0-9]+$ ]]; then
    local deadline=$((SECONDS + 10))
    while kill -0 "$wrapper" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
  fi
  rm -f "$DIR/pid" "$DIR/wrapper.pid"
  stop_own_epmd
}

# ---- A cluster of three nodes ------------------------------------------------
#
#   scripts/rabbitmq.sh cluster start      three new nodes joined into one cluster
#                                          (a no-op when all three run already)
#   scripts/rabbitmq.sh cluster stop       stop every node of it, and its epmd
#   scripts/rabbitmq.sh cluster status     exit status 0 when all three run
#   scripts/rabbitmq.sh cluster restart N  start node N again with its data, after
#                                          it stopped: it rejoins the cluster
#   scripts/rabbitmq.sh cluster ctl N ARGS run rabbitmqctl against node N
#   scripts/rabbitmq.sh cluster env        print its settings as NAME=value lines
#
# Node N (1 to 3) is qr-cluster-N@localhost with AMQP on 127.0.0.1:568N,
# Erlang distribution on 2568N, its pid in $QR_CLUSTER_DIR/nodeN/pid and its
# data and logs beside it ($QR_CLUSTER_DIR is /tmp/queue-reader-cluster
# unless set). Nothing is shared with the single node: the cluster has an
# epmd of its own on port 4381, so stopping either never takes the other's
# epmd away, and rabbitmqctl reaches it from distribution ports 35690-35710.
# Every start begins from empty databases with the account kvol/kvol (all
# rights on vhost "/") on every node, no queue, and no guest account; node 1
# starts alone and nodes 2 and 3 join it once it runs. `cluster start` with
# no node running (or only some) stops what is left and removes all data
# first: it is a throw-away cluster. No TLS listener. As the single node,
# the cluster is used only from the network namespace it was started in.
CLUSTER_DIR=${QR_CLUSTER_DIR:-/tmp/queue-reader-cluster}
CLUSTER_NODES=(1 2 3)
CLUSTER_EPMD_PORT=4381

cluster_node() { echo "qr-cluster-$1@localhost"; }
cluster_amqp_port() { echo $((5680 + $1)); }
cluster_dist_port() { echo $((25680 + $1)); }

cluster_env() { # N command...
  local n=$1 d="$CLUSTER_DIR/node$1"
  shift
  env HOME="$CLUSTER_DIR" LANG=C.UTF-8 LC_ALL=C.UTF-8 \
    RABBITMQ_NODENAME="$(cluster_node "$n")" \
    RABBITMQ_CONF_ENV_FILE="$d/rabbitmq-env.conf" \
    RABBITMQ_CONFIG_FILE="$d/rabbitmq.conf" \
    RABBITMQ_ADVANCED_CONFIG_FILE="$d/advanced.config" \
    RABBITMQ_ENABLED_PLUGINS_FILE="$d/enabled_plugins" \
    RABBITMQ_MNESIA_BASE="$d/mnesia" \
    RABBITMQ_LOG_BASE="$d/log" \
    RABBITMQ_PID_FILE="$d/pid" \
    RABBITMQ_DIST_PORT="$(cluster_dist_port "$n")" \
    RABBITMQ_CTL_DIST_PORT_MIN=35690 RABBITMQ_CTL_DIST_PORT_MAX=35710 \
    ERL_EPMD_ADDRESS=127.0.0.1 ERL_EPMD_PORT="$CLUSTER_EPMD_PORT" \
    RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}" \
    RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}" \
    "$@"
}

cluster_epmd() { ERL_EPMD_PORT=$CLUSTER_EPMD_PORT epmd "$@"; }

cluster_ctl() { # N args...
  local n=$1
  shift
  if ! cluster_epmd -names >/dev/null 2>&1; then
    echo "rabbitmq: cluster not running (no epmd on port $CLUSTER_EPMD_PORT)" >&2
    return 69
  fi
  cluster_env "$n" "$RABBIT_BIN/rabbitmqctl" -n "$(cluster_node "$n")" "$@"
}

cluster_pid() { # N: the node's OS pid, when it is alive and an Erlang VM
  local pid
  pid=$(cat "$CLUSTER_DIR/node$1/pid" 2>/dev/null) || return 1
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == beam* ]] || return 1
  echo "$pid"
}

cluster_write_config() { # N
  local n=$1 d="$CLUSTER_DIR/node$1"
  mkdir -p "$d/log"
  : >"$d/rabbitmq-env.conf"
  echo '[].' >"$d/enabled_plugins"
  echo '[].' >"$d/advanced.config"
  cat >"$d/rabbitmq.conf" <<EOF
listeners.tcp.v4 = 127.0.0.1:$(cluster_amqp_port "$n")
listeners.ssl = none
heartbeat = 60
loopback_users = none
load_definitions = $CLUSTER_DIR/definitions.json
log.console = false
log.file.level = info
EOF
  if ((n > 1)); then
    # Join node 1, waiting up to a minute for it to answer. A node that was
    # in the cluster before skips this and rejoins it.
    cat >>"$d/rabbitmq.conf" <<EOF
cluster_formation.peer_discovery_backend = classic_config
cluster_formation.classic_config.nodes.1 = $(cluster_node 1)
cluster_formation.discovery_retry_limit = 240
cluster_formation.discovery_retry_interval = 250
EOF
  fi
}

cluster_boot() { # N: starts the node in the background
  local n=$1 d="$CLUSTER_DIR/node$1"
  rm -f "$d/pid"
  cluster_env "$n" setsid "$RABBIT_BIN/rabbitmq-server" </dev/null >>"$d/log/startup.log" 2>&1 9>&- &
  echo $! >"$d/wrapper.pid"
}

cluster_await() { # N...: waits until the nodes run with their listeners up
  local n deadline=$((SECONDS + 120))
  for n in "$@"; do
    until cluster_pid "$n" >/dev/null && accepts 127.0.0.1 "$(cluster_amqp_port "$n")"; do
      if ! kill -0 "$(cat "$CLUSTER_DIR/node$n/wrapper.pid")" 2>/dev/null; then
        echo "rabbitmq: cluster node $n exited during start; last lines of its logs:" >&2
        tail -n 30 "$CLUSTER_DIR/node$n/log/startup.log" \
          "$CLUSTER_DIR/node$n/log/$(cluster_node "$n").log" >&2 2>/dev/null || true
        return 1
      fi
      if ((SECONDS >= deadline)); then
        echo "rabbitmq: cluster node $n did not come up within 120 s; see $CLUSTER_DIR/node$n/log" >&2
        return 1
      fi
      sleep 0.2
    done
    cluster_ctl "$n" -q await_startup --timeout 60 >/dev/null
  done
}

cluster_members() { # the running nodes of node 1's cluster, sorted, on one line
  cluster_ctl 1 -q cluster_status --formatter json |
    /usr/bin/python3 -c 'import json, sys; print(" ".join(sorted(json.load(sys.stdin)["running_nodes"])))'
}

cluster_running() { # in this network namespace
  local n pid
  for n in "${CLUSTER_NODES[@]}"; do
    pid=$(cluster_pid "$n") && netns_same "$pid" || return 1
  done
}

cluster_start() {
  local n pid want
  lock_dir "$CLUSTER_DIR" || return 1
  if cluster_running; then
    echo "rabbitmq: cluster already running"
    return 0
  fi
  for n in "${CLUSTER_NODES[@]}"; do
    if pid=$(cluster_pid "$n") &&
      elsewhere "$pid" "$(cluster_node "$n")" "$CLUSTER_DIR" "cluster stop" QR_CLUSTER_DIR; then
      return 1
    fi
  done
  cluster_stop >/dev/null  # what is left of an earlier one
  for n in "${CLUSTER_NODES[@]}"; do
    ports_free 127.0.0.1 "$(cluster_amqp_port "$n")" "$(cluster_dist_port "$n")" || return 1
  done
  rm -rf "${CLUSTER_DIR:?}"/node*
  cat >"$CLUSTER_DIR/definitions.json" <<'EOF'
{
  "users": [{"name": "kvol", "password": "kvol", "tags": "administrator"}],
  "vhosts": [{"name": "/"}],
  "permissions": [{"user": "kvol", "vhost": "/",
                   "configure": ".*", "write": ".*", "read": ".*"}]
}
EOF
  if [[ ! -s "$CLUSTER_DIR/.erlang.cookie" ]]; then
    (umask 077; od -An -N20 -tx1 /dev/urandom | tr -d ' \n' >"$CLUSTER_DIR/.erlang.cookie")
  fi
  chmod 400 "$CLUSTER_DIR/.erlang.cookie"
  if ! cluster_epmd -names >/dev/null 2>&1; then
    ERL_EPMD_ADDRESS=127.0.0.1 ERL_EPMD_PORT=$CLUSTER_EPMD_PORT setsid epmd \
      </dev/null >"$CLUSTER_DIR/epmd.log" 2>&1 9>&- &
    echo $! >"$CLUSTER_DIR/epmd.pid"
    local deadline=$((SECONDS + 10))
    until cluster_epmd -names >/dev/null 2>&1; do
      ((SECONDS < deadline)) || { echo "rabbitmq: cluster epmd did not start" >&2; return 1; }
      sleep 0.1
    done
  fi
  for n in "${CLUSTER_NODES[@]}"; do cluster_write_config "$n"; done
  # Node 1 boots alone first: a node that joins it while it is still creating
  # its tables and switching its feature flags on can be refused for good
  # (schema_integrity_check_failed, table_attributes_mismatch on rabbit_user
  # and rabbit_vhost, the tables that two of those flags change).
  cluster_boot 1
  if ! cluster_await 1; then
    cluster_stop >/dev/null
    return 1
  fi
  for n in "${CLUSTER_NODES[@]:1}"; do cluster_boot "$n"; done
  if ! cluster_await "${CLUSTER_NODES[@]:1}"; then
    cluster_stop >/dev/null
    return 1
  fi
  want=$(for n in "${CLUSTER_NODES[@]}"; do cluster_node "$n"; done | sort | tr '\n' ' ')
  if [[ "$(cluster_members) " != "$want" ]]; then
    echo "rabbitmq: the nodes did not form one cluster: node 1 runs with $(cluster_members)" >&2
    cluster_stop >/dev/null
    return 1
  fi
  # A node that joins while node 1 is still booting can leave the cluster with
  # every feature flag off, quorum queues included: switch them all on.
  if ! cluster_ctl 1 -q enable_feature_flag all >/dev/null; then
    cluster_stop >/dev/null
    return 1
  fi
  echo "rabbitmq: cluster of ${#CLUSTER_NODES[@]} nodes running after $SECONDS s, data in $CLUSTER_DIR"
}

cluster_restart() { # N
  local n=$1
  [[ " ${CLUSTER_NODES[*]} " == *" $n "* ]] || { echo "rabbitmq: no cluster node '$n'" >&2; return 2; }
  if cluster_pid "$n" >/dev/null; then
    echo "rabbitmq: cluster node $n already running"
    return 0
  fi
  if [[ ! -d "$CLUSTER_DIR/node$n/mnesia" ]]; then
    echo "rabbitmq: cluster node $n has no data; run cluster start" >&2
    return 1
  fi
  cluster_boot "$n"
  cluster_await "$n"
  echo "rabbitmq: cluster node $n running again after $SECONDS s"
}

cluster_stop() {
  local n pid pids=()
  # SIGTERM makes a node shut down in order, as rabbitmqctl stop does,
  # without a CLI started for each node.
  for n in "${CLUSTER_NODES[@]}"; do
    if pid=$(cluster_pid "$n"); then
      kill -TERM "$pid" 2>/dev/null || true
      pids+=("$pid")
    fi
  done
  local deadline=$((SECONDS + 60))
  for pid in "${pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
      echo "rabbitmq: cluster node pid $pid did not stop within 60 s; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
      while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
    fi
  done
  for n in "${CLUSTER_NODES[@]}"; do
    rm -f "$CLUSTER_DIR/node$n/pid" "$CLUSTER_DIR/node$n/wrapper.pid"
  done
  pid=$(cat "$CLUSTER_DIR/epmd.pid" 2>/dev/null || true)
  if [[ "$pid" =~ ^[0-9]+$ && "$(cat "/proc/$pid/comm" 2>/dev/null)" == epmd ]]; then
    kill "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  fi
  rm -f "$CLUSTER_DIR/epmd.pid"
  echo "rabbitmq: cluster stopped"
}

cluster() {
  case "${1:-}" in
    start) cluster_start ;;
    stop) cluster_stop ;;
    status)
      local n pid up=0
      for n in "${CLUSTER_NODES[@]}"; do
        if ! pid=$(cluster_pid "$n"); then
          echo "$(cluster_node "$n") on port $(cluster_amqp_port "$n"): not running"
        elif netns_same "$pid"; then
          echo "$(cluster_node "$n") on port $(cluster_amqp_port "$n"): running (pid $pid)"
          up=$((up + 1))
        else
          echo "$(cluster_node "$n") on port $(cluster_amqp_port "$n"): running in another network namespace (pid $pid)"
        fi
      done
      ((up == ${#CLUSTER_NODES[@]}))
      ;;
    restart) cluster_restart "${2:-}" ;;
    ctl) shift; local n=${1:-}; shift || true; cluster_ctl "$n" "$@" ;;
    env)
      local n
      echo "QR_CLUSTER_DIR=$CLUSTER_DIR"
      echo "QR_CLUSTER_EPMD_PORT=$CLUSTER_EPMD_PORT"
      for n in "${CLUSTER_NODES[@]}"; do
        echo "QR_CLUSTER_NODE_$n=$(cluster_node "$n")"
        echo "QR_CLUSTER_AMQP_PORT_$n=$(cluster_amqp_port "$n")"
      done
      ;;
    *)
      echo "usage: $0 cluster start | stop | status | restart N | ctl N <rabbitmqctl args...> | env" >&2
      return 2
      ;;
  esac
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status)
    if ! pid=$(node_pid); then
      echo "not running"
      exit 1
    elif ! netns_same "$pid"; then
      echo "running in another network namespace (pid $pid)"
      exit 3
    fi
    echo "running (pid $pid)"
    ;;
  ctl) shift; ctl "$@" ;;
  cluster) shift; cluster "$@" ;;
  env)
    echo "QR_RABBIT_DIR=$DIR"
    echo "QR_RABBIT_NODE=$NODE"
    echo "QR_RABBIT_AMQP_PORT=$AMQP_PORT"
    echo "QR_RABBIT_AMQPS_PORT=$AMQPS_PORT"
    echo "QR_RABBIT_CA=$DIR/ca.pem"
    echo "QR_RABBIT_OTHER_CA=$DIR/other-ca.pem"
    if have_ipv6; then echo "QR_RABBIT_IPV6=1"; else echo "QR_RABBIT_IPV6=0"; fi
    ;;
  *)
    echo "usage: $0 start | stop | status | ctl <rabbitmqctl args...> | env | cluster ..." >&2
    exit 2
    ;;
esac
