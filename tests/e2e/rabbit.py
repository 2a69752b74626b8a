"""The test RabbitMQ node that scripts/rabbitmq.sh starts, as tests use it.

Publishing, purging and declaring go through pika (run the tests with
/usr/bin/python3, where Debian's python3-pika lives); what only the broker's
own tool tells (message counts with unacknowledged ones, connections,
consumers) goes through rabbitmqctl.
"""
import json
import os
import re
import socket
import ssl
import subprocess
import tempfile
import threading
import time

import pika

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.normpath(os.path.join(HERE, "..", "..", "scripts", "rabbitmq.sh"))
DIR = os.environ.get("QR_RABBIT_DIR", "/tmp/queue-reader-rabbitmq")

HOST = "localhost"
HOST_V4 = "127.0.0.1"
HOST_V6 = "::1"
AMQP_PORT = 5672
AMQPS_PORT = 5671
USERNAME = "kvol"
PASSWORD = "kvol"
QUEUE = "pelvane_durable"
VHOST_REFUSED = "other"     # exists, but kvol has no rights on it
CA = os.path.join(DIR, "ca.pem")              # signed the node's certificate
OTHER_CA = os.path.join(DIR, "other-ca.pem")  # signed nothing the node uses


def _have_ipv6():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


# The node listens on [::1] too only when the machine has IPv6 loopback.
HAVE_IPV6 = _have_ipv6()


def params(host=HOST_V4, port=AMQP_PORT, vhost="/", tls=False, cafile=CA,
           server_name=HOST):
    """pika connection parameters for the test node."""
    ssl_options = None
    if tls:
        context = ssl.create_default_context(cafile=cafile)
        ssl_options = pika.SSLOptions(context, server_hostname=server_name)
    return pika.ConnectionParameters(
        host=host, port=port, virtual_host=vhost,
        credentials=pika.PlainCredentials(USERNAME, PASSWORD),
        ssl_options=ssl_options, connection_attempts=1,
        socket_timeout=10, blocked_connection_timeout=30,
        client_properties={"connection_name": "e2e-helper"})


class _Channel:
    """A short-lived connection and channel: `with _Channel() as ch: ...`."""

    def __enter__(self):
        self.conn = pika.BlockingConnection(params())
        return self.conn.channel()

    def __exit__(self, *exc):
        if self.conn.is_open:
            self.conn.close()


def publish(queue, bodies, properties=None):
    """Puts each body (bytes or str) on `queue` through the default exchange.

    Returns once the broker has confirmed every message, so they are on the
    queue when the test goes on. Fails when the queue does not exist."""
    with _Channel() as ch:
        ch.confirm_delivery()
        for body in bodies:
            if isinstance(body, str):
                body = body.encode()
            ch.basic_publish(exchange="", routing_key=queue, body=body,
                             properties=properties, mandatory=True)


def fill(queue, bodies, timeout=60):
    """Puts many bodies on `queue` quickly: without publisher confirms, then
    waits until the broker holds them all."""
    with _Channel() as ch:
        for body in bodies:
            ch.basic_publish(exchange="", routing_key=queue, body=body)
    deadline = time.monotonic() + timeout
    while ready(queue) < len(bodies):
        if time.monotonic() > deadline:
            raise AssertionError("%r holds %d of %d bodies after %s s"
                                 % (queue, ready(queue), len(bodies), timeout))
        time.sleep(0.1)


def purge(queue):
    """Drops every ready message of `queue`; gives how many it dropped."""
    with _Channel() as ch:
        return ch.queue_purge(queue).method.message_count


def ready(queue):
    """Messages of `queue` ready for delivery (unacknowledged ones not counted)."""
    with _Channel() as ch:
        return ch.queue_declare(queue, passive=True).method.message_count


def declare(queue, durable=True, auto_delete=False, arguments=None):
    with _Channel() as ch:
        ch.queue_declare(queue, durable=durable, auto_delete=auto_delete,
                         arguments=arguments)


def delete(queue):
    """Deletes `queue` with whatever it holds; a missing queue is no error."""
    with _Channel() as ch:
        ch.queue_delete(queue)


def ctl(*args, check=True, timeout=60):
    """Runs rabbitmqctl against the test node; gives its standard output."""
    proc = subprocess.run(["bash", SCRIPT, "ctl"] + [str(a) for a in args],
                          stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=timeout)
    if check and proc.returncode != 0:
        raise RuntimeError("rabbitmqctl %s failed (%d): %s%s" % (
            " ".join(map(str, args)), proc.returncode, proc.stdout, proc.stderr))
    return proc.stdout


def _table(command, fields, vhost=None):
    args = ["-q", "--formatter", "json", command]
    if vhost is not None:
        args += ["-p", vhost]
    return json.loads(ctl(*(args + list(fields))) or "[]")


def count(queue, vhost="/"):
    """Messages on `queue`, ready plus unacknowledged; None if there is no such queue."""
    for row in _table("list_queues", ["name", "messages"], vhost):
        if row["name"] == queue:
            return row["messages"]
    return None


def list_connections(*fields):
    """The node's client connections, one dict per connection.

    Default fields: name (what close_connection takes), user, vhost,
    peer_port, ssl, state and client_properties (a list of [key, type, value]
    triples). Connections that just ended may still be listed for a moment
    with state "closed"."""
    fields = fields or ("name", "user", "vhost", "peer_port", "ssl", "state",
                        "client_properties")
    return _table("list_connections", fields)


def program_connections():
    """Running connections that are not this module's own (pika) ones."""
    def helper(row):
        return any(k == "connection_name" and v == "e2e-helper"
                   for k, _, v in row["client_properties"])
    return [row for row in list_connections()
            if row["state"] != "closed" and not helper(row)]


def wait_program_connection(timeout=15):
    """Polls until a connection of the program under test runs; gives its row."""
    deadline = time.monotonic() + timeout
    while True:
        rows = program_connections()
        if rows:
            return rows[0]
        if time.monotonic() > deadline:
            raise AssertionError("no client connection within %s s" % timeout)
        time.sleep(0.2)


def list_consumers(vhost="/"):
    """Consumers on `vhost`: queue_name, consumer_tag, ack_required, prefetch_count..."""
    return _table("list_consumers", [], vhost)


def close_connection(name, reason="closed by test"):
    """Makes the broker close the connection `name` (from list_connections)
    with connection.close 320 CONNECTION_FORCED, `reason` in its reply-text."""
    # close_connection takes the connection's process id, which only the
    # table output writes in a form rabbitmqctl reads back.
    for line in ctl("-q", "--no-table-headers", "list_connections",
                    "pid", "name").splitlines():
        pid, _, row_name = line.partition("\t")
        if row_name == name:
            ctl("close_connection", pid, reason)
            return
    raise AssertionError("no connection named %r" % name)


# --- Finding the program's own connection and what the node logged of it ---

LOG = os.path.join(DIR, "log", "queue-reader@localhost.log")


def local_ports(pid):
    """Local TCP ports of the sockets that process `pid` holds open."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fd_dir)
    except OSError:
        return set()
    for fd in names:
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.readlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if len(cols) > 9 and cols[9] in inodes:
                ports.add(int(cols[1].rpartition(":")[2], 16))
    return ports


def connection_of(pid, timeout=15):
    """Polls until the node lists a running connection from process `pid`;
    gives its row (fields as in list_connections, plus ssl_protocol,
    timeout, channels and auth_mechanism)."""
    deadline = time.monotonic() + timeout
    while True:
        ports = local_ports(pid)
        if ports:
            for row in list_connections(
                    "name", "user", "vhost", "peer_port", "ssl", "ssl_protocol",
                    "state", "timeout", "channels", "auth_mechanism",
                    "client_properties"):
                if row["peer_port"] in ports and row["state"] != "closed":
                    return row
        if time.monotonic() > deadline:
            raise AssertionError("no connection of pid %d within %s s" % (pid, timeout))
        time.sleep(0.1)


def connections_from_port(port):
    """Rows of list_connections whose client port is `port` (closed ones too)."""
    return [row for row in list_connections("name", "peer_port", "state")
            if row["peer_port"] == port]


def close_connection_from_port(port, reason="closed by test"):
    """Makes the broker close the connection whose client port is `port` with
    connection.close 320 CONNECTION_FORCED, in one rabbitmqctl call (one
    call takes a second or two, a good part of the program's window)."""
    expr = ("[rabbit_networking:close_connection(P, \"%s\") || "
            "P <- rabbit_networking:connections(), "
            "proplists:get_value(peer_port, "
            "rabbit_networking:connection_info(P, [peer_port])) =:= %d]."
            % (reason.replace("\\", "\\\\").replace('"', '\\"'), port))
    out = ctl("eval", expr)
    if out.strip() != "[ok]":
        raise AssertionError("closing the connection from port %d gave %r" % (port, out))


def log_size():
    """Where the node's log ends now; give it to connection_log as `since`."""
    try:
        return os.path.getsize(LOG)
    except OSError:
        return 0


_ACCEPTING = re.compile(
    r"\[info\] (<[\d.]+>) accepting AMQP connection <[\d.]+> \((\S+) -> ")


def connection_log(port, since=0, timeout=15):
    """The node's log lines about the AMQP connection whose client port is
    `port`, from byte `since` of the log on. Waits until the node has logged
    that connection's end ("closing AMQP connection"), which comes a moment
    after the client is gone. Gives the lines (text, without the time stamp)."""
    deadline = time.monotonic() + timeout
    while True:
        with open(LOG, "rb") as f:
            f.seek(since)
            text = f.read().decode("utf-8", "replace")
        erl_pid = None
        for m in _ACCEPTING.finditer(text):
            if m.group(2).rpartition(":")[2] == str(port):
                erl_pid = m.group(1)
        if erl_pid is not None:
            lines = [line.split(" ", 2)[2] for line in text.splitlines()
                     if " %s " % erl_pid in line]
            if any("closing AMQP connection" in line for line in lines):
                # A warning's reason follows on a line of its own.
                time.sleep(0.2)
                with open(LOG, "rb") as f:
                    f.seek(since)
                    text = f.read().decode("utf-8", "replace")
                return [line.split(" ", 2)[2] for line in text.splitlines()
                        if " %s " % erl_pid in line]
        if time.monotonic() > deadline:
            raise AssertionError("the node logged no end of the connection from "
                                 "port %d within %s s" % (port, timeout))
        time.sleep(0.1)


def get_all(queue):
    """Takes every ready message off `queue` (acknowledged); gives the bodies in order."""
    bodies = []
    with _Channel() as ch:
        while True:
            method, _, body = ch.basic_get(queue, auto_ack=True)
            if method is None:
                return bodies
            bodies.append(body)


# --- Running the program with a slow reader of its standard output ---

def run_slowly(argv, env=None, rate=256 * 1024, during=None, timeout=60):
    """Runs `argv` with its standard output read at no more than `rate` bytes
    a second, so that the program acknowledges messages no faster than that
    and a queue stays busy through the whole window. `during(proc)` runs
    while the program does. Gives (exit status, stdout, stderr, seconds)."""
    chunk = 4096
    pause = chunk / float(rate)
    with tempfile.TemporaryFile() as errfile:
        started = time.monotonic()
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=errfile, env=env)
        parts = []

        def drain():
            while True:
                data = proc.stdout.read1(chunk)
                if not data:
                    return
                parts.append(data)
                time.sleep(pause)

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        try:
            if during is not None:
                during(proc)
        finally:
            try:
                proc.wait(timeout=timeout)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                reader.join(timeout=timeout)
                proc.stdout.close()
        took = time.monotonic() - started
        errfile.seek(0)
        return proc.returncode, b"".join(parts), errfile.read(), took


def list_channels(*fields, vhost="/"):
    """Channels on `vhost`; default fields: pid (as list_consumers shows it
    in channel_pid), number, prefetch_count, global_prefetch_count,
    consumer_count, messages_unacknowledged."""
    fields = fields or ("pid", "number", "prefetch_count", "global_prefetch_count",
                        "consumer_count", "messages_unacknowledged")
    return _table("list_channels", fields, vhost)


def consumer_of(queue, timeout=15, vhost="/"):
    """Polls until `queue` has a consumer; gives its list_consumers row."""
    deadline = time.monotonic() + timeout
    while True:
        for row in list_consumers(vhost):
            if row["queue_name"] == queue:
                return row
        if time.monotonic() > deadline:
            raise AssertionError("no consumer on %r within %s s" % (queue, timeout))
        time.sleep(0.1)
