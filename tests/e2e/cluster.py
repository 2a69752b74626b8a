"""The three-node test cluster of `scripts/rabbitmq.sh cluster`, as tests use it.

Nodes are numbered 1 to 3. Publishing and declaring go through pika to the
node asked for; what only the broker's own tool tells (a quorum queue's
leader and members, where a classic queue lives, consumers) goes through
rabbitmqctl. Programs under test run through `Run`, which reads their
standard output at a chosen pace and notes when their connection stood and
when it ended.
"""
import json
import os
import subprocess
import tempfile
import threading
import time

import pika

import common
import rabbit

SCRIPT = rabbit.SCRIPT
DIR = os.environ.get("QR_CLUSTER_DIR", "/tmp/queue-reader-cluster")
NODES = (1, 2, 3)
HOST = "127.0.0.1"


def port(n):
    return 5680 + n


def name(n):
    return "qr-cluster-%d@localhost" % n


def number(node_name):
    """The node number of a name such as qr-cluster-2@localhost."""
    return NODES[[name(n) for n in NODES].index(node_name)]


def script(*args, timeout=180):
    return subprocess.run(["bash", SCRIPT, "cluster"] + [str(a) for a in args],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)


def running():
    """True when all three nodes run."""
    return script("status").returncode == 0


def start():
    proc = script("start")
    if proc.returncode != 0:
        raise RuntimeError("cluster start failed: %s%s" % (proc.stdout, proc.stderr))


def stop():
    script("stop")


def ctl(n, *args, timeout=60):
    """Runs rabbitmqctl against node `n`; gives its standard output."""
    proc = script("ctl", n, *args, timeout=timeout)
    if proc.returncode != 0:
        raise RuntimeError("rabbitmqctl -n %s %s failed (%d): %s%s" % (
            name(n), " ".join(map(str, args)), proc.returncode, proc.stdout, proc.stderr))
    return proc.stdout


def pid(n):
    """The OS pid of node `n`'s Erlang VM, or None when it is not running."""
    try:
        with open(os.path.join(DIR, "node%d" % n, "pid")) as f:
            value = int(f.read().strip())
        with open("/proc/%d/comm" % value) as f:
            return value if f.read().startswith("beam") else None
    except (OSError, ValueError):
        return None


def up():
    """The nodes whose VM runs."""
    return [n for n in NODES if pid(n) is not None]


def kill(n, sig):
    """Ends node `n` with `sig`: SIGKILL for a crash, SIGTERM for an orderly
    stop (the node closes its client connections with connection.close).
    Gives the VM's pid, to wait for with `wait_gone`."""
    value = pid(n)
    if value is None:
        raise AssertionError("node %d is not running" % n)
    os.kill(value, sig)
    return value


def wait_gone(value, timeout=60):
    deadline = time.monotonic() + timeout
    while os.path.exists("/proc/%d" % value):
        if time.monotonic() > deadline:
            raise AssertionError("node pid %d still runs after %s s" % (value, timeout))
        time.sleep(0.05)


def restart(n):
    """Starts node `n` again with its data, so that it rejoins the cluster."""
    proc = script("restart", n)
    if proc.returncode != 0:
        raise RuntimeError("restarting node %d failed: %s%s" % (n, proc.stdout, proc.stderr))


def vhost_alive(n):
    """Whether vhost "/" runs on node `n`."""
    return ctl(n, "-q", "eval", 'rabbit_vhost_sup_sup:is_vhost_alive(<<"/">>).').strip() == "true"


def wait_ready(queues=(), timeout=60):
    """Polls until every node that runs takes a login to "/" and a passive
    declare of amq.direct and of each of `queues` there, so that a program
    run next meets a cluster that is whole again; with every node running,
    each queue must have no consumer left from an earlier run too (a quorum
    queue keeps listing a consumer whose node is down until the node is
    back). A node that reports "/" down has it restarted: RabbitMQ can leave
    it so on a node that stayed up while another failed. Gives the nodes on
    which it restarted "/"."""
    deadline = time.monotonic() + timeout
    restarted = []
    while True:
        refused, no_login = {}, []
        running = up()
        for n in running:
            try:
                with Channel(n) as ch:
                    ch.exchange_declare("amq.direct", passive=True)
                    for q in queues:
                        left = ch.queue_declare(q, passive=True).method.consumer_count
                        if left and len(running) == len(NODES):
                            raise AssertionError("%d consumers left on %s" % (left, q))
            except Exception as e:  # pika's errors, OSError, and the above
                refused[n] = "%s: %s" % (type(e).__name__, e)
                if isinstance(e, pika.exceptions.AMQPConnectionError):
                    no_login.append(n)
        if not refused:
            return restarted
        for n in no_login:
            try:
                if not vhost_alive(n):
                    ctl(n, "-q", "restart_vhost", "--vhost", "/")
                    restarted.append(n)
            except RuntimeError as e:
                refused[n] += "; %s" % e
        if time.monotonic() > deadline:
            raise AssertionError("cluster not ready after %s s: %s" % (timeout, "; ".join(
                "node %d refused: %s" % item for item in sorted(refused.items()))))
        time.sleep(0.5)


def params(n):
    return pika.ConnectionParameters(
        host=HOST, port=port(n), credentials=pika.PlainCredentials("kvol", "kvol"),
        connection_attempts=1, socket_timeout=10, blocked_connection_timeout=30,
        client_properties={"connection_name": "e2e-helper"})


class Channel:
    """A short-lived connection to node `n`: `with Channel(n) as ch: ...`."""

    def __init__(self, n):
        self.n = n

    def __enter__(self):
        self.conn = pika.BlockingConnection(params(self.n))
        return self.conn.channel()

    def __exit__(self, *exc):
        if self.conn.is_open:
            self.conn.close()


def declare(n, queue, kind):
    """Declares a durable queue through node `n`: kind "quorum" or "classic".
    By the broker's defaults the quorum queue has a member on every node and
    its leader on `n`, and the classic queue lives on `n`."""
    arguments = {"x-queue-type": "quorum"} if kind == "quorum" else None
    with Channel(n) as ch:
        ch.queue_delete(queue)
        ch.queue_declare(queue, durable=True, arguments=arguments)


def delete(n, queue):
    with Channel(n) as ch:
        ch.queue_delete(queue)


def publish(n, queue, bodies):
    """Puts persistent messages on `queue` through node `n`; returns once the
    broker confirmed them all."""
    persistent = pika.BasicProperties(delivery_mode=2)
    with Channel(n) as ch:
        ch.confirm_delivery()
        for body in bodies:
            ch.basic_publish(exchange="", routing_key=queue, body=body,
                             properties=persistent, mandatory=True)


def ready(n, queue):
    """Messages of `queue` ready for delivery, as node `n` gives them."""
    with Channel(n) as ch:
        return ch.queue_declare(queue, passive=True).method.message_count


def quorum_state(n, queue):
    """(leader, members online) of quorum queue `queue`, as node `n` sees it."""
    rows = json.loads(ctl(n, "-q", "--formatter", "json", "list_queues",
                          "name", "leader", "online") or "[]")
    for row in rows:
        if row["name"] == queue:
            online = row["online"] if isinstance(row["online"], list) else []
            leader = number(row["leader"]) if row["leader"] in map(name, NODES) else None
            return leader, sorted(number(m) for m in online)
    raise AssertionError("node %d lists no queue %r" % (n, queue))


def wait_quorum(queue, timeout=60):
    """Polls until the quorum queue has a leader and a member online on every
    node; gives the leader."""
    deadline = time.monotonic() + timeout
    while True:
        leader, online = quorum_state(up()[0], queue)
        if leader is not None and online == list(NODES):
            return leader
        if time.monotonic() > deadline:
            raise AssertionError("quorum queue %r: leader %s, online %s after %s s"
                                 % (queue, leader, online, timeout))
        time.sleep(0.3)


def home(n, queue):
    """The node a classic queue lives on."""
    out = ctl(n, "-q", "eval",
              '{ok, Q} = rabbit_amqqueue:lookup(rabbit_misc:r(<<"/">>, queue, <<"%s">>)), '
              'node(amqqueue:get_pid(Q)).' % queue)
    return number(out.strip().strip("'"))


def consumers(n, queue):
    """The consumer tags on `queue`, as node `n` lists them."""
    rows = json.loads(ctl(n, "-q", "--formatter", "json", "list_consumers") or "[]")
    return [row["consumer_tag"] for row in rows if row["queue_name"] == queue]


class Run:
    """The program reading `queue` through node `n`, started at once.

    Its standard output is read at `rate` bytes a second at most (None: as
    fast as it comes), which paces its acknowledgements. `subscribed` is when
    the count line arrived, `closed` when its connection's socket went away
    while it still ran (None when it kept it to its exit)."""

    CHUNK = 4096

    def __init__(self, n, queue, rate=None):
        self.node, self.queue = n, queue
        self.subscribed = self.closed = None
        self._err = tempfile.TemporaryFile()
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            [common.BINARY, "-queue", queue, "-host", HOST, "-port", str(port(n))],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._err)
        self._parts = []
        self._head = common.head_lines(queue)
        self._ready = threading.Event()
        pause = self.CHUNK / float(rate) if rate else 0
        self._reader = threading.Thread(target=self._read, args=(pause,), daemon=True)
        self._watcher = threading.Thread(target=self._watch, daemon=True)
        self._reader.start()
        self._watcher.start()

    def _read(self, pause):
        got = 0
        while True:
            data = self.proc.stdout.read1(self.CHUNK)
            if not data:
                self._ready.set()
                return
            self._parts.append(data)
            got += len(data)
            if self.subscribed is None and got >= len(self._head):
                self.subscribed = time.monotonic()
                self._ready.set()
            if pause:
                time.sleep(pause)

    def _watch(self):
        seen = False
        while self.proc.poll() is None:
            ports = rabbit.local_ports(self.proc.pid)
            if ports:
                seen = True
            elif seen and self.proc.poll() is None:
                self.closed = time.monotonic()
                return
            time.sleep(0.02)

    def wait_subscribed(self, timeout=30):
        """Waits for the count line; gives its time (None if the program
        ended without one)."""
        self._ready.wait(timeout)
        return self.subscribed

    def wait(self, timeout=60):
        """Waits for the program's exit; gives (status, stdout, stderr, seconds)."""
        try:
            self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self._reader.join(timeout)
            self._watcher.join(timeout)
            self.proc.stdout.close()
        took = time.monotonic() - self.started
        self._err.seek(0)
        err = self._err.read()
        self._err.close()
        return self.proc.returncode, b"".join(self._parts), err, took
