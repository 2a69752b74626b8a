#!/usr/bin/env bash
# A RabbitMQ node of our own for the tests and scripts/run.sh, apart from the
# system's service: own directory, own node name, loopback only.
#
#   scripts/rabbitmq.sh start     start the node (a no-op when it runs already)
#   scripts/rabbitmq.sh stop      stop it, and the epmd it started, if any
#   scripts/rabbitmq.sh status    exit status 0 when it runs, 1 when not
#   scripts/rabbitmq.sh ctl ARGS  run rabbitmqctl against it
#   scripts/rabbitmq.sh env       print its settings as NAME=value lines
#
# Every start begins from an empty database: account kvol/kvol with all rights
# on vhost "/", a vhost "other" where kvol has no rights, the durable queue
# pelvane_durable, and no guest account. Plain AMQP listens on 127.0.0.1:5672
# and TLS on 127.0.0.1:5671, both also on [::1] when the machine has IPv6
# loopback. The TLS certificate comes from a throw-away CA made at each start:
# $QR_RABBIT_DIR/ca.pem; other-ca.pem is a second CA that signed nothing here.
set -euo pipefail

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
  ERL_EPMD_ADDRESS=127.0.0.1 setsid epmd </dev/null >"$DIR/log/epmd.log" 2>&1 &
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
  if pid=$(node_pid); then
    echo "rabbitmq: node $NODE already running (pid $pid)"
    return 0
  fi
  for port in "$AMQP_PORT" "$AMQPS_PORT" "$DIST_PORT"; do
    if accepts 127.0.0.1 "$port"; then
      echo "rabbitmq: port $port on 127.0.0.1 is taken by another process" >&2
      return 1
    fi
  done
  mkdir -p "$DIR"
  rm -rf "$DIR/mnesia" "$DIR/log" "$DIR/pid"
  mkdir -p "$DIR/log"
  make_certificates
  write_config
  ensure_epmd

  rabbit_env setsid "$RABBIT_BIN/rabbitmq-server" </dev/null >"$DIR/log/startup.log" 2>&1 &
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
    # With the pid file, rabbitmqctl stop also waits for that process to end.
    if ! rabbit_env timeout 90 "$RABBIT_BIN/rabbitmqctl" -n "$NODE" -q stop "$DIR/pid" >/dev/null 2>&1; then
      echo "rabbitmq: rabbitmqctl stop failed; terminating pid $pid" >&2
      kill -TERM "$pid" 2>/dev/null || true
      local deadline=$((SECONDS + 20))
      while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
      kill -KILL "$pid" 2>/dev/null || true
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

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status)
    if pid=$(node_pid); then echo "running (pid $pid)"; else echo "not running"; exit 1; fi
    ;;
  ctl) shift; ctl "$@" ;;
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
    echo "usage: $0 start | stop | status | ctl <rabbitmqctl args...> | env" >&2
    exit 2
    ;;
esac
