"""Seeded soak against the real broker through the fault proxy.

Each run publishes a known set of distinct bodies to a queue of its own, runs
the program through a FaultProxy with one random fault (cut, reset, stall,
delay or corrupt, at a byte offset or a moment, in either direction), then
drains what is left on the queue and checks the promises:

- exit status 0 with the usual progress lines once the subscription stood, or
  exactly one fatal line of the four and exit status 1 before it;
- the run ended within its bound;
- every body printed was published;
- every published body was printed or is still on the queue, so nothing was
  acknowledged without being printed.

    SOAK_SEED=1234 replays a soak (the seed is printed at the start)
    SOAK_RUNS=200 runs more; SOAK_PARALLEL runs that many at once
    SOAK_ONLY=3,17 runs only those runs of the seed's sequence
    SOAK_ACTIONS=corrupt,stall draws the faults from those actions only
    SOAK_BROKER_PORT, SOAK_BROKER_TLS_PORT point at another node (with QR_RABBIT_DIR for its CA)

A quarter of the runs go over TLS ("amqps" to the node's TLS port), where the
TLS layer must turn every corrupted byte into a failed connection.
"""
import concurrent.futures
import dataclasses
import os
import random
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

import pika

import common
import rabbit
from faultproxy import ACTIONS, DIRECTIONS, Fault, FaultProxy

SEED = int(os.environ.get("SOAK_SEED") or random.SystemRandom().randrange(1 << 32))
RUNS = int(os.environ.get("SOAK_RUNS", "20"))
PARALLEL = int(os.environ.get("SOAK_PARALLEL", "4"))
ONLY = {int(i) for i in os.environ.get("SOAK_ONLY", "").split(",") if i.strip()}
CHOSEN_ACTIONS = tuple(a for a in os.environ.get("SOAK_ACTIONS", "").split(",") if a) or ACTIONS
BROKER_PORT = int(os.environ.get("SOAK_BROKER_PORT", str(rabbit.AMQP_PORT)))
BROKER_TLS_PORT = int(os.environ.get("SOAK_BROKER_TLS_PORT", str(rabbit.AMQPS_PORT)))

FATALS = (b"connection.open: ", b"channel.open: ", b"basic.qos: ", b"basic.consume: ")
# The window, then the closing step waits at most 3 heartbeat intervals of
# 10 s after the last frame received; a handshake has 30 s in all.
BOUND = 45.0
HANDSHAKE_BOUND = 35.0
FRAME_MAX = 131072  # what the test node offers
PIPE_BUF = 4096     # writes up to this size reach a pipe whole


@dataclasses.dataclass
class Plan:
    index: int
    queue: str
    bodies: list
    body_len: int
    tls: bool
    fault: Fault


@dataclasses.dataclass
class Outcome:
    status: int = None
    out: bytes = b""
    err: bytes = b""
    seconds: float = 0.0
    hung: bool = False
    events: list = dataclasses.field(default_factory=list)
    captured: dict = dataclasses.field(default_factory=dict)
    left: list = dataclasses.field(default_factory=list)
    error: str = None  # the harness itself failed


def make_plan(rng, index):
    big = rng.random() < 0.12  # bodies over frame-max come in several body frames
    n = rng.randint(1, 6) if big else rng.randint(1, 24)
    body_len = rng.randint(FRAME_MAX + 1, 2 * FRAME_MAX + 100) if big else rng.randint(24, 160)
    bodies = []
    for k in range(n):
        head = b"soak %d.%d #%d " % (SEED, index, k)
        bodies.append(head + rng.randbytes(body_len - len(head)))
    tls = rng.random() < 0.25
    # Roughly how many bytes each direction carries, to aim byte faults at.
    s2c = 600 + n * (80 + body_len + 8 * (body_len // FRAME_MAX)) + (1800 if tls else 0)
    c2s = 350 + n * 21 + 30 + (600 if tls else 0)
    action = rng.choice(CHOSEN_ACTIONS)
    direction = rng.choice(DIRECTIONS)
    kw = {}
    if rng.random() < 0.6:
        kw["at_byte"] = rng.randrange(s2c if direction == "s2c" else c2s)
    else:
        kw["at_time"] = round(rng.uniform(0, 5.5), 2)
    if action == "stall":
        kw["duration"] = None if rng.random() < 0.4 else round(rng.uniform(0.5, 12), 2)
    elif action == "delay":
        kw["duration"] = round(rng.uniform(0.05, 1.0), 2)
    elif action == "corrupt":
        kw["mask"] = rng.randrange(1, 256)
    queue = "rabbit_soak_%d_%d" % (os.getpid(), index)
    return Plan(index, queue, bodies, body_len, tls, Fault(action, direction, **kw))


# ---- the broker, through pika on the node's plain port ---------------------------

def _channel():
    conn = pika.BlockingConnection(rabbit.params(port=BROKER_PORT))
    return conn, conn.channel()


def prepare(plan):
    conn, ch = _channel()
    try:
        ch.queue_delete(plan.queue)
        ch.queue_declare(plan.queue, durable=False)
        ch.confirm_delivery()
        for body in plan.bodies:
            ch.basic_publish("", plan.queue, body, mandatory=True)
    finally:
        conn.close()


def drain(queue, timeout=60):
    """Once the program's consumer is gone (its unacknowledged messages are then
    back on the queue), takes every message off the queue and deletes it."""
    conn, ch = _channel()
    try:
        deadline = time.monotonic() + timeout
        while ch.queue_declare(queue, passive=True).method.consumer_count:
            if time.monotonic() > deadline:
                raise AssertionError("the program's consumer outlived it by %d s" % timeout)
            time.sleep(0.1)
        left = []
        while True:
            method, _, body = ch.basic_get(queue, auto_ack=True)
            if method is None:
                break
            left.append(body)
        ch.queue_delete(queue)
        return left
    finally:
        conn.close()


def execute(plan):
    outcome = Outcome()
    try:
        prepare(plan)
        upstream = ("127.0.0.1", BROKER_TLS_PORT if plan.tls else BROKER_PORT)
        proxy = FaultProxy(upstream, [plan.fault])
        with proxy:
            # The node's certificate names localhost and 127.0.0.1.
            args = ["-queue", plan.queue, "-host", "127.0.0.1", "-port", str(proxy.port)]
            if plan.tls:
                args += ["-protocol", "amqps"]
            started = time.monotonic()
            try:
                outcome.status, outcome.out, outcome.err = common.run(
                    args, timeout=BOUND + 5, env={"SSL_CERT_FILE": rabbit.CA})
            except subprocess.TimeoutExpired as e:
                outcome.hung = True
                outcome.out, outcome.err = e.stdout or b"", e.stderr or b""
            outcome.seconds = time.monotonic() - started
        outcome.events = proxy.events()
        if proxy.connections:
            outcome.captured = proxy.connections[0].captured
        outcome.left = drain(plan.queue)
    except Exception as e:  # reported with the run, not lost in a worker thread
        outcome.error = "%s: %s" % (type(e).__name__, e)
    return outcome


# ---- what the captured streams say about a corrupted byte ----------------------

def frames(stream):
    """(offset, type, channel, payload offset, payload) of each whole frame."""
    i = 8 if stream.startswith(b"AMQP") else 0
    while i + 7 <= len(stream):
        ftype, channel, size = struct.unpack_from(">BHI", stream, i)
        if i + 8 + size > len(stream):
            return
        yield i, ftype, channel, i + 7, stream[i + 7:i + 7 + size]
        i += 8 + size


def deliveries(s2c):
    """The broker's deliveries: [{tag, tag_at, body, body_at (stream offsets)}]."""
    out = []
    for _, ftype, _, at, payload in frames(s2c):
        if ftype == 1 and payload[:4] == struct.pack(">HH", 60, 60):
            tag_at = 5 + payload[4]
            out.append({"tag": struct.unpack_from(">Q", payload, tag_at)[0],
                        "tag_at": at + tag_at, "body": b"", "body_at": []})
        elif ftype == 3 and out:
            out[-1]["body"] += payload
            out[-1]["body_at"] += range(at, at + len(payload))
    return out


def acks(c2s):
    """The program's acknowledgements: [{tag, tag_at, flags_at}]."""
    out = []
    for _, ftype, _, at, payload in frames(c2s):
        if ftype == 1 and payload[:4] == struct.pack(">HH", 60, 80):
            out.append({"tag": struct.unpack_from(">Q", payload, 4)[0],
                        "tag_at": at + 4, "flags_at": at + 12})
    return out


def flipped_tag(tag, tag_at, offset, mask):
    raw = bytearray(struct.pack(">Q", tag))
    raw[offset - tag_at] ^= mask
    return struct.unpack(">Q", raw)[0]


@dataclasses.dataclass
class Leeway:
    """What a corrupted byte excuses, and what it hit."""
    what: str
    stand_in: dict = dataclasses.field(default_factory=dict)  # printed body: published one
    may_lose: set = dataclasses.field(default_factory=set)    # may go acknowledged unprinted
    broker_waits: bool = False                                # the run may outlast its bound


def corruption(plan, outcome):
    if plan.fault.action != "corrupt":
        return Leeway("no corruption")
    if plan.tls:
        return Leeway("under TLS")
    mask = plan.fault.mask
    for _, _, text in outcome.events:
        m = re.match(r"corrupt (c2s|s2c) byte (\d+)", text)
        if m:
            direction, offset = m.group(1), int(m.group(2))
            break
    else:
        return Leeway("no byte corrupted")
    delivered = deliveries(outcome.captured.get("s2c", b""))
    by_tag = {}
    for d in delivered:
        by_tag.setdefault(d["tag"], set()).add(d["body"])

    if direction == "s2c":
        for d in delivered:
            if offset in d["body_at"]:
                # AMQP carries no checksum: a byte flipped inside a body still
                # makes valid frames, and the program prints what it received
                # and acknowledges that delivery. Only this one body may differ.
                body = bytearray(d["body"])
                body[d["body_at"].index(offset)] ^= mask
                return Leeway("s2c body byte %d" % offset, stand_in={bytes(body): d["body"]})
            if d["tag_at"] <= offset < d["tag_at"] + 8:
                # The program acknowledges the tag it received: the delivery
                # that really has that tag is acknowledged, printed or not.
                other = flipped_tag(d["tag"], d["tag_at"], offset, mask)
                return Leeway("s2c delivery-tag %d -> %d" % (d["tag"], other),
                              may_lose=by_tag.get(other, set()))
        return Leeway("s2c byte %d outside bodies and tags" % offset)
    c2s = outcome.captured.get("c2s", b"")
    for at, _, _, _, _ in frames(c2s):
        if at + 3 <= offset < at + 7:
            # The broker reads a frame of another size: it waits for bytes
            # that only the program's heartbeats bring, 8 every 10 s, and
            # keeps the connection alive meanwhile, while every wait of the
            # program (for channel.open-ok ... connection.close-ok) has no
            # timer of its own as long as frames arrive.
            return Leeway("c2s frame size at byte %d" % offset, broker_waits=True)
    for a in acks(c2s):
        if a["tag_at"] <= offset < a["tag_at"] + 8:
            other = flipped_tag(a["tag"], a["tag_at"], offset, mask)
            return Leeway("c2s ack tag %d -> %d" % (a["tag"], other),
                          may_lose=by_tag.get(other, set()))
        if offset == a["flags_at"]:
            # "multiple" now covers every earlier tag, a dropped delivery's too.
            return Leeway("c2s ack flags of tag %d" % a["tag"],
                          may_lose={d["body"] for d in delivered if d["tag"] <= a["tag"]})
    return Leeway("c2s byte %d outside frame sizes and ack fields" % offset)


# ---- the checks ---------------------------------------------------------------

def printed_bodies(plan, out):
    """The bodies in a successful run's stdout and what stands after the last
    whole one, or a text saying what is wrong.

    Prints take turns, so the last progress line stands between bodies. A
    pipe takes only writes of up to PIPE_BUF bytes whole, so the exit at the
    end of the window can cut a longer body short."""
    head = common.head_lines(plan.queue)
    if not out.startswith(head):
        return "stdout does not begin with the progress lines: %r" % out[:120]
    rest = out[len(head):]
    at = rest.find(common.DONE_LINE)
    if at < 0 or common.DONE_LINE in rest[at + 1:]:
        return "%r not printed once: %r" % (common.DONE_LINE, rest[:120])
    if at % plan.body_len:
        return "%r inside a body of %d bytes" % (common.DONE_LINE, plan.body_len)
    rest = rest[:at] + rest[at + len(common.DONE_LINE):]
    whole = len(rest) - len(rest) % plan.body_len
    return [rest[i:i + plan.body_len] for i in range(0, whole, plan.body_len)], rest[whole:]


def problems(plan, o):
    if o.error:
        return ["harness: " + o.error]
    leeway = corruption(plan, o)
    found = []
    fatal = None
    printed = []
    head = common.reading_line(plan.queue)
    if o.hung and not (leeway.broker_waits and o.err == b""):
        return ["still running after %.0f s" % o.seconds]
    if (o.status == 0 or o.hung) and o.err == b"" and o.out not in (b"", head):
        parsed = printed_bodies(plan, o.out)
        if isinstance(parsed, str):
            found.append(parsed)
        else:
            printed, cut = parsed
            # A body cut short by the exit was not acknowledged: it was being written.
            if cut and (plan.body_len <= PIPE_BUF or not any(
                    b.startswith(cut) for b in o.left)):
                found.append("stdout ends in %d bytes that are no whole body, nor the start "
                             "of one left on the queue: %r" % (len(cut), cut[:60]))
    elif o.hung:
        pass  # killed while waiting for a reply before the subscription stood
    elif o.status == 1:
        try:
            fatal = common.fatal_message(o.err)
        except AssertionError as e:
            return [str(e)]
        if not fatal.startswith(FATALS) or fatal.count(b"\n") != 1 or not fatal.endswith(b"\n"):
            found.append("not one fatal line of the four: %r" % o.err)
        want = b"" if fatal.startswith(FATALS[0]) else head
        if o.out != want:
            found.append("stdout before the fatal line %r: %r" % (fatal, o.out[:200]))
    else:
        return ["exit status %s, stdout %r, stderr %r" % (o.status, o.out[:100], o.err[:300])]

    bound = HANDSHAKE_BOUND if fatal and fatal.startswith(FATALS[0]) else BOUND
    if o.seconds >= bound and not leeway.broker_waits:
        found.append("took %.1f s, bound %.0f s" % (o.seconds, bound))

    stand_in, may_lose = leeway.stand_in, leeway.may_lose
    published = set(plan.bodies)
    shown = []
    for body in printed:
        if body in published:
            shown.append(body)
        elif body in stand_in:
            shown.append(stand_in[body])
        else:
            found.append("printed a body never published: %r" % body[:60])
    if len(o.left) != len(set(o.left)) or not set(o.left) <= published:
        found.append("the queue holds bodies never published, or twice")
    lost = published - set(shown) - set(o.left) - may_lose
    if lost:
        found.append("%d bodies acknowledged without being printed, e.g. %r"
                     % (len(lost), sorted(lost)[0][:40]))
    if (fatal or (o.hung and not printed)) and set(o.left) != published:
        found.append("a run that ended before the subscription took messages")
    fired = any(text.startswith(plan.fault.action) for _, _, text in o.events)
    if not fired and o.status == 0 and (printed != plan.bodies or o.left):
        # No fault fired: the window empties a short queue, in order.
        found.append("without a fault: printed %d of %d, %d left"
                     % (len(printed), len(plan.bodies), len(o.left)))
    return found


def summary(plan, o):
    if o.error or o.hung:
        result = o.error or "hung"
    elif o.status == 1:
        result = "exit 1, %s" % common.FATAL_PREFIX.sub(b"", o.err).decode("utf-8", "replace").strip()
    else:
        n = printed_bodies(plan, o.out)
        result = "exit %s, printed %s of %d" % (o.status, "?" if isinstance(n, str) else len(n[0]),
                                                len(plan.bodies))
    extra = ""
    if plan.fault.action == "corrupt" and not o.error:
        extra = " (%s)" % corruption(plan, o).what
    return "run %2d: %-5s %-38s %5.1f s, %s, %d left; proxy: %s%s" % (
        plan.index, "tls" if plan.tls else "plain", plan.fault, o.seconds, result, len(o.left),
        "; ".join(text for _, _, text in o.events) or "-", extra)


class ProxyCheck(unittest.TestCase):
    """The proxy does what each fault says, between two plain sockets; the
    soak means little if it does not."""
    C = bytes(range(256)) * 4  # what the client sends
    S = bytes(reversed(C))     # what the server sends

    def exchange(self, fault):
        """Client and server each send their bytes at once and read until the
        end; gives, per side, (bytes received, how it ended, seconds to the
        first byte and to the last)."""
        server = socket.create_server(("127.0.0.1", 0))
        got = {}

        def take(name, sock, started, timeout):
            data, how, first, last = b"", "eof", None, None
            sock.settimeout(timeout)
            try:
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    now = time.monotonic() - started
                    first = now if first is None else first
                    last = now
                    data += chunk
            except ConnectionResetError:
                how = "reset"
            except socket.timeout:
                how = "silent"
            got[name] = (data, how, first, last)

        def serve():
            conn, _ = server.accept()
            with conn:
                def send():
                    try:
                        conn.sendall(self.S)
                    except OSError:
                        pass  # a fault may end it first
                sender = threading.Thread(target=send)
                sender.start()
                # Longer than the client waits, so that a silent client
                # sees silence and not the server's end.
                take("server", conn, time.monotonic(), 3)
                sender.join()

        thread = threading.Thread(target=serve)
        thread.start()
        with FaultProxy(server.getsockname(), [fault]) as proxy:
            with socket.create_connection(("127.0.0.1", proxy.port)) as client:
                started = time.monotonic()
                try:
                    client.sendall(self.C)
                    client.shutdown(socket.SHUT_WR)
                except OSError:
                    pass  # a reset may come first; the read below tells
                take("client", client, started, 2)
            thread.join(10)
        server.close()
        return got["client"], got["server"]

    def test_faults(self):
        flipped = lambda data, at, mask: data[:at] + bytes([data[at] ^ mask]) + data[at + 1:]
        C, S = self.C, self.S
        # fault, what the client gets and how it ends, what the server gets and how
        cases = [
            (Fault("corrupt", "s2c", at_byte=100, mask=0x0F), flipped(S, 100, 0x0F), "eof", C, "eof"),
            (Fault("corrupt", "c2s", at_byte=7, mask=0x80), S, "eof", flipped(C, 7, 0x80), "eof"),
            (Fault("cut", "s2c", at_byte=300), S[:300], "eof", None, "eof"),
            # The server's own send may take the reset and leave its read an end.
            (Fault("reset", "c2s", at_byte=10), None, "reset", C[:10], ("reset", "eof")),
            (Fault("stall", "c2s", at_byte=0), S, "silent", b"", "silent"),
        ]
        for fault, to_client, client_end, to_server, server_end in cases:
            with self.subTest(fault=str(fault)):
                (cdata, chow, _, _), (sdata, show, _, _) = self.exchange(fault)
                self.assertEqual(chow, client_end)
                self.assertIn(show, server_end if isinstance(server_end, tuple) else (server_end,))
                if to_client is not None:
                    self.assertEqual(cdata, to_client)
                if to_server is not None:
                    self.assertEqual(sdata, to_server)

        # Timing: a stall holds the rest back, a delay holds everything back.
        (cdata, _, first, last), _ = self.exchange(Fault("stall", "s2c", at_byte=200, duration=1.0))
        self.assertEqual(cdata, S)
        self.assertLess(first, 0.5)
        self.assertGreaterEqual(last, 1.0)
        (cdata, _, first, _), _ = self.exchange(Fault("delay", "s2c", at_time=0, duration=0.5))
        self.assertEqual(cdata, S)
        self.assertGreaterEqual(first, 0.5)


class Soak(unittest.TestCase):
    def test_faults_through_the_proxy(self):
        rng = random.Random(SEED)
        plans = [make_plan(rng, i) for i in range(max([RUNS - 1] + list(ONLY)) + 1)]
        plans = [p for p in plans if p.index in ONLY] if ONLY else plans
        print("\nsoak: seed %d, %d runs, %d at once (replay: SOAK_SEED=%d)"
              % (SEED, len(plans), PARALLEL, SEED), file=sys.stderr, flush=True)
        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            outcomes = list(pool.map(execute, plans))
        failed = []
        for plan, o in zip(plans, outcomes):
            print(summary(plan, o), file=sys.stderr, flush=True)
            found = problems(plan, o)
            if found:
                failed.append("run %d (%s, seed %d): %s" % (plan.index, plan.fault, SEED,
                                                            "; ".join(found)))
        self.assertEqual(failed, [], "\n".join(failed))


if __name__ == "__main__":
    unittest.main()
