"""A scripted AMQP 0-9-1 broker on loopback, for what a real broker won't do on demand.

Every byte it sends is spelled out here with struct.pack from explicit values, and
it reads the client's stream with its own small parser, so a test never depends on
the program's encoder or decoder.

    with FakeBroker([standard_handshake(), standard_consume(), answer_close()]) as broker:
        status, out, err = common.run(["-host", "127.0.0.1", "-port", str(broker.port)])
        broker.settle()
    broker.methods()  # [(10, 11, 0), (10, 31, 0), (10, 40, 0), (20, 10, 1), ...]

A script is a list of steps; a step is any callable taking the broker. The first
step that fails is recorded in `broker.errors`, the script stops there and the
socket is closed, so that the client is not left waiting. Every wait is bounded.
"""
import concurrent.futures
import fcntl
import itertools
import os
import queue
import select
import socket
import struct
import subprocess
import threading
import time
import unittest

import tlsengine
from common import DONE_LINE, head_lines

PROTOCOL_HEADER = b"AMQP\x00\x00\x09\x01"
METHOD, HEADER, BODY, HEARTBEAT = 1, 2, 3, 8
FRAME_END = 0xCE


# ---- building what the broker sends ------------------------------------------------

def _b(text):
    return text.encode() if isinstance(text, str) else bytes(text)


def shortstr(text):
    data = _b(text)
    return struct.pack("!B", len(data)) + data


def longstr(text):
    data = _b(text)
    return struct.pack("!I", len(data)) + data


def field(name, type_char, value_bytes):
    """One table entry: the key, the type octet, the value already encoded."""
    return shortstr(name) + _b(type_char) + value_bytes


def table(*fields):
    body = b"".join(fields)
    return struct.pack("!I", len(body)) + body


def frame(frame_type, channel, payload, end=FRAME_END):
    return struct.pack("!BHI", frame_type, channel, len(payload)) + payload + bytes([end])


def method(class_id, method_id, fields=b"", channel=0):
    """A whole method frame."""
    return frame(METHOD, channel, struct.pack("!HH", class_id, method_id) + fields)


SERVER_PROPERTIES = table(
    field("product", "S", longstr("fakebroker")),
    field("capabilities", "F", table(
        field("consumer_cancel_notify", "t", b"\x01"),
        field("connection.blocked", "t", b"\x01"))))


def connection_start(mechanisms=b"PLAIN AMQPLAIN", locales=b"en_US",
                     server_properties=SERVER_PROPERTIES, version=(0, 9)):
    return method(10, 10, struct.pack("!BB", *version) + server_properties
                  + longstr(mechanisms) + longstr(locales))


def connection_tune(channel_max, frame_max, heartbeat):
    return method(10, 30, struct.pack("!HIH", channel_max, frame_max, heartbeat))


def connection_close(code, text, class_id=0, method_id=0):
    return method(10, 50, struct.pack("!H", code) + shortstr(text)
                  + struct.pack("!HH", class_id, method_id))


def connection_blocked(reason):
    return method(10, 60, shortstr(reason))


def channel_open_ok(channel=1):
    return method(20, 11, longstr(b""), channel)


def channel_flow(active, channel=1):
    return method(20, 20, struct.pack("!B", 1 if active else 0), channel)


def channel_close(code, text, class_id=0, method_id=0, channel=1):
    return method(20, 40, struct.pack("!H", code) + shortstr(text)
                  + struct.pack("!HH", class_id, method_id), channel)


def channel_close_ok(channel=1):
    return method(20, 41, b"", channel)


def basic_qos_ok(channel=1):
    return method(60, 11, b"", channel)


def basic_consume_ok(tag=b"#", channel=1):
    return method(60, 21, shortstr(tag), channel)


def basic_cancel(tag=b"#", no_wait=False, channel=1):
    return method(60, 30, shortstr(tag) + struct.pack("!B", 1 if no_wait else 0), channel)


def basic_deliver(body, delivery_tag=1, tag=b"#", redelivered=False, exchange=b"",
                  routing_key=b"pelvane_durable", channel=1, chunk=None, properties=(0, b"")):
    """basic.deliver, its content header and the body in frames of at most `chunk`
    bytes (one frame when None; none for an empty body). `properties` is the
    property flags and the property values already encoded (none by default)."""
    body = _b(body)
    out = method(60, 60, shortstr(tag) + struct.pack("!QB", delivery_tag, 1 if redelivered else 0)
                 + shortstr(exchange) + shortstr(routing_key), channel)
    flags, values = properties
    out += frame(HEADER, channel, struct.pack("!HHQH", 60, 0, len(body), flags) + values)
    step = chunk or max(len(body), 1)
    for i in range(0, len(body), step):
        out += frame(BODY, channel, body[i:i + step])
    return out


def deliveries(bodies, first_tag=1, **kw):
    """basic.deliver with content for each body, delivery-tags counting up."""
    return b"".join(basic_deliver(body, first_tag + i, **kw) for i, body in enumerate(bodies))


def basic_ack(delivery_tag, multiple=False, channel=1):
    """The basic.ack the client is to send, spelled out independently of it."""
    return method(60, 80, struct.pack("!QB", delivery_tag, 1 if multiple else 0), channel)


START = connection_start()
OPEN_OK = method(10, 41, shortstr(b""))
CLOSE_OK = method(10, 51)
UNBLOCKED = method(10, 61)
CHANNEL_OPEN_OK = channel_open_ok()
QOS_OK = basic_qos_ok()
CONSUME_OK = basic_consume_ok()
HEARTBEAT_FRAME = frame(HEARTBEAT, 0, b"")


# ---- reading what the client sends ----------------------------------------------------

class Fields:
    """Reads AMQP fields from a byte string, front to back."""

    def __init__(self, data):
        self.data, self.pos = bytes(data), 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("field runs past the end at %d+%d of %d" % (self.pos, n, len(self.data)))
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def _unpack(self, fmt):
        return struct.unpack("!" + fmt, self.take(struct.calcsize("!" + fmt)))[0]

    def octet(self): return self._unpack("B")
    def short(self): return self._unpack("H")
    def long(self): return self._unpack("I")
    def longlong(self): return self._unpack("Q")
    def shortstr(self): return self.take(self.octet())
    def longstr(self): return self.take(self.long())

    def table(self):
        """A field table as {key: (type char, value)}; nested tables likewise.
        Booleans keep their octet, so a test sees 1 and not merely something true."""
        inner, out = Fields(self.longstr()), {}
        while inner.pos < len(inner.data):
            key = inner.shortstr().decode()
            if key in out:
                raise ValueError("key %r twice in a table" % key)
            kind = inner.take(1).decode()
            out[key] = (kind, inner.value(kind))
        return out

    def value(self, kind):
        simple = {"t": "B", "b": "b", "B": "B", "s": "h", "u": "H", "I": "i", "i": "I",
                  "l": "q", "L": "Q", "f": "f", "d": "d", "T": "Q"}
        if kind in simple:
            return self._unpack(simple[kind])
        if kind in "Sx":
            return self.longstr()
        if kind == "F":
            return self.table()
        if kind == "D":
            return (self.octet(), self._unpack("i"))
        if kind == "A":
            inner, items = Fields(self.longstr()), []
            while inner.pos < len(inner.data):
                k = inner.take(1).decode()
                items.append((k, inner.value(k)))
            return items
        if kind == "V":
            return None
        raise ValueError("unknown field type %r" % kind)

    def end(self):
        if self.pos != len(self.data):
            raise ValueError("%d bytes left over" % (len(self.data) - self.pos))


class Frame:
    """One frame from the client, with the time it was parsed (time.monotonic())."""

    def __init__(self, frame_type, channel, payload, at):
        self.type, self.channel, self.payload, self.at = frame_type, channel, payload, at

    @property
    def raw(self):
        return frame(self.type, self.channel, self.payload)

    @property
    def cls(self):
        return struct.unpack("!H", self.payload[:2])[0] if self.type == METHOD else None

    @property
    def mth(self):
        return struct.unpack("!H", self.payload[2:4])[0] if self.type == METHOD else None

    @property
    def args(self):
        """The method's fields, after class and method ids."""
        return self.payload[4:]

    def fields(self):
        return Fields(self.args)

    def __repr__(self):
        if self.type == METHOD and len(self.payload) >= 4:
            return "<method %d.%d ch%d %r>" % (self.cls, self.mth, self.channel, self.args)
        return "<frame type %d ch%d %r>" % (self.type, self.channel, self.payload)


# ---- the broker -----------------------------------------------------------------------

class StepFailed(Exception):
    pass


class FakeBroker:
    """Listens on `host` (127.0.0.1 by default; ::1 and the rest of 127.0.0.0/8
    serve too) and `port` (a free one by default), takes one connection and runs
    the script on it.

    `listeners`: more listening sockets, on other addresses, that the one
    connection may come through too (the first accepted is taken). `tls`: a
    tlsengine.ServerContext; the connection then runs the server's side of TLS
    first (`engine`), and every byte sent or received goes through it.

    Recorded: `raw` (every byte received), `header` (the first 8 bytes), `frames`,
    `parse_error`, `accepted_at`, `client_end` ("eof" or "reset", None while the
    client keeps its side open), `client_end_at` (when it was seen; it came
    after `quiet_at`), `broker_closed_at`, `errors`;
    under TLS also `tls_error` (the client's bytes that TLS refused)."""

    def __init__(self, script, accept_timeout=30.0, host="127.0.0.1", port=0, listeners=(), tls=None):
        self.script = list(script)
        self.accept_timeout = accept_timeout
        self.listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.listeners = [self.listener] + list(listeners)
        self.handed = []  # a connection already accepted elsewhere, to take first
        self.tls = tls
        self.engine = None
        self.tls_error = None
        self.reading = threading.Event()  # cleared: the client's bytes stay unread in the socket
        self.reading.set()
        self.sock = None
        self.raw = bytearray()
        self.header = None
        self.frames = []
        self.parse_error = None
        self.accepted_at = self.client_end = self.client_end_at = self.broker_closed_at = None
        self.quiet_at = None  # the reader's last look that found nothing: the client's end came later
        self.errors = []
        self.sent = []     # (began, ended, bytes) of every successful send, in time.monotonic()
        self.marks = {}    # name -> time.monotonic(), set by the mark() step
        self.program = None  # the Program run against this broker, if any
        self._send_lock = threading.Lock()
        self._beating = None
        self._buf = bytearray()
        self._incoming = queue.Queue()
        self._stop = threading.Event()
        self._io = threading.Lock()
        self._closed = False
        self._reader = None
        self._script_thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._script_thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self.stop_beating()
        self._script_thread.join(10)
        self._close(reset=False)
        if self._reader:
            self._reader.join(10)
        for listener in self.listeners:
            listener.close()
        if self.engine:
            self.engine.free()
        return False

    # -- what tests look at

    def settle(self, timeout=10.0):
        """Waits until the script is done and the client has ended its side (or the
        broker closed the socket), so that the records are complete."""
        deadline = time.monotonic() + timeout
        self._script_thread.join(max(0.0, deadline - time.monotonic()))
        if self._reader:
            self._reader.join(max(0.0, deadline - time.monotonic()))

    def methods(self):
        """(class, method, channel) of every frame; heartbeats as ("heartbeat", channel)."""
        return [(f.cls, f.mth, f.channel) if f.type == METHOD else
                ("heartbeat", f.channel) if f.type == HEARTBEAT else ("type %d" % f.type, f.channel)
                for f in self.frames]

    def find(self, class_id, method_id, channel=None):
        for f in self.frames:
            if f.type == METHOD and (f.cls, f.mth) == (class_id, method_id) \
                    and channel in (None, f.channel):
                return f
        return None

    # -- used by steps

    def fail(self, text):
        raise StepFailed(text)

    def until(self, condition, timeout, what):
        """Waits for `condition()`; fails on time-out or when the client has gone."""
        deadline = time.monotonic() + timeout
        while not condition():
            if self.client_end or self._closed:
                self.fail("connection ended (%s) while waiting for %s" % (self.client_end or "closed", what))
            if self._stop.is_set() or time.monotonic() > deadline:
                self.fail("no %s within %.1f s" % (what, timeout))
            time.sleep(0.01)

    def next_frame(self, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            try:
                got = self._incoming.get(timeout=0.05)
            except queue.Empty:
                if self._stop.is_set() or time.monotonic() > deadline:
                    self.fail("no %s within %.1f s" % (what, timeout))
                continue
            if got is None:
                self._incoming.put(None)  # the end stays visible to later waits
                self.fail("client ended the connection (%s) while waiting for %s" % (self.client_end, what))
            return got

    def send(self, data):
        with self._send_lock:  # the heartbeat task sends too; frames never mix
            began = time.monotonic()
            try:
                self.sock.sendall(self.wire(data))
            except OSError as e:
                self.fail("send failed: %s" % e)
            self.sent.append((began, time.monotonic(), bytes(data)))

    def _send_handshake(self, data):
        """What TLS itself sends (its handshakes), recorded with no plaintext."""
        began = time.monotonic()
        self.sock.sendall(data)
        self.sent.append((began, time.monotonic(), b""))

    def wire(self, data, records=()):
        """The bytes that carry `data` on the connection: `data` itself, or under
        TLS its records (of the sizes in `records`, then the rest)."""
        if self.engine is None:
            return data
        try:
            return self.engine.encrypt(data, records)
        except tlsengine.TlsError as e:
            raise OSError(str(e))

    @property
    def last_sent_at(self):
        return self.sent[-1][1] if self.sent else None

    @property
    def last_send_began(self):
        """The earliest the client can have had the last frame sent: a bound that a
        stall of this process between sending and recording cannot move."""
        return self.sent[-1][0] if self.sent else None

    def began_sending(self, class_id, method_id):
        """When the send of the first method frame of this kind began."""
        for began, _, data in self.sent:
            if data[:1] == bytes([METHOD]) and data[7:11] == struct.pack("!HH", class_id, method_id):
                return began
        return None

    def client_frames(self, after=None, before=None):
        """The frames received between two moments (time.monotonic())."""
        return [f for f in self.frames if (after is None or f.at > after)
                and (before is None or f.at < before)]

    def start_beating(self, every):
        """Sends a heartbeat frame every `every` seconds beside the script, until
        stop_beating(), the end of the connection or the end of the test."""
        self.stop_beating()
        stop = threading.Event()

        def beat():
            while not stop.wait(every) and not self._stop.is_set() and not self._closed \
                    and not self.client_end:
                try:
                    self.send(HEARTBEAT_FRAME)
                except StepFailed:
                    return
        self._beating = (stop, threading.Thread(target=beat, daemon=True))
        self._beating[1].start()

    def stop_beating(self):
        if self._beating:
            stop, thread = self._beating
            stop.set()
            thread.join(10)
            self._beating = None

    def _close(self, reset):
        with self._io:
            if self._closed or self.sock is None:
                return
            self._closed = True
            self.broker_closed_at = time.monotonic()
            if reset:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.sock.close()
        self._incoming.put(None)

    # -- threads

    def _accept(self):
        """The first connection on any listener; None once the time is up."""
        deadline = time.monotonic() + self.accept_timeout
        while not self._stop.is_set() and time.monotonic() < deadline:
            if self.handed:
                return self.handed.pop(0)
            listening = [s for s in self.listeners if s.fileno() >= 0]
            try:
                ready, _, _ = select.select(listening, [], [], 0.05)
            except (OSError, ValueError):  # one closed meanwhile
                continue
            for listener in ready:
                listener.setblocking(False)
                try:
                    sock, _ = listener.accept()
                except (BlockingIOError, OSError):
                    continue
                sock.setblocking(True)
                return sock
        return None

    def _serve(self):
        self.sock = self._accept()
        if self.sock is None:
            if self.script:
                self.errors.append("the client never connected")
            return
        self.accepted_at = time.monotonic()
        if self.tls is not None:
            self.engine = tlsengine.Engine(self.tls, self.sock, send=self._send_handshake)
            try:
                self.engine.handshake(time.monotonic() + 30)
            except (tlsengine.TlsError, OSError) as e:
                self.errors.append("TLS handshake: %s" % e)
                self._close(reset=False)
                return
            self._early = self.engine.decrypt(b"")  # what came with the handshake's end
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        try:
            for step in self.script:
                step(self)
        except StepFailed as e:
            self.errors.append(str(e))
            self._close(reset=False)
        except Exception as e:  # a fault of the script itself
            self.errors.append("step raised %r" % e)
            self._close(reset=False)

    def _read(self):
        if getattr(self, "_early", b""):
            self.raw += self._early
            self._parse(self._early)
        while True:
            if not self.reading.is_set():
                if self._closed:
                    return
                self.reading.wait(0.05)
                continue
            # The wait is outside the lock: a thread that held it across its
            # waits and took it again at once kept _close() out for seconds.
            looked = time.monotonic()
            try:
                ready, _, _ = select.select([self.sock], [], [], 0.05)
            except (OSError, ValueError):  # closed meanwhile
                return
            if not ready:
                self.quiet_at = looked
                if self._closed:
                    return
                continue
            with self._io:
                if self._closed:
                    return
                try:
                    data = self.sock.recv(65536)
                except ConnectionResetError:
                    data = "reset"
                except OSError:
                    return
            if data in (b"", "reset"):
                self.client_end = "eof" if data == b"" else "reset"
                self.client_end_at = time.monotonic()
                self._incoming.put(None)
                return
            if self.engine is not None:
                try:
                    data = self.engine.decrypt(data)
                except (tlsengine.TlsError, OSError) as e:
                    self.tls_error = str(e)
                    self._incoming.put(None)
                    return
            self.raw += data
            self._parse(data)

    def _parse(self, data):
        self._buf += data
        if self.header is None:
            if len(self._buf) < 8:
                return
            self.header = bytes(self._buf[:8])
            del self._buf[:8]
        while self.parse_error is None and len(self._buf) >= 7:
            frame_type, channel, size = struct.unpack("!BHI", self._buf[:7])
            if len(self._buf) < 8 + size:
                return
            payload, end = bytes(self._buf[7:7 + size]), self._buf[7 + size]
            del self._buf[:8 + size]
            if end != FRAME_END:
                self.parse_error = "frame end 0x%02x" % end
                return
            f = Frame(frame_type, channel, payload, time.monotonic())
            self.frames.append(f)
            self._incoming.put(f)


# ---- script steps -----------------------------------------------------------------------

def steps(*parts):
    """Several steps as one."""
    def step(broker):
        for part in parts:
            part(broker)
    return step


def expect_header(timeout=10.0):
    return lambda broker: broker.until(lambda: broker.header is not None, timeout, "protocol header")


def expect(class_id, method_id, channel=0, timeout=10.0, skip_heartbeats=True):
    """The next frame must be this method; heartbeats in between are passed over
    (they stay recorded in `frames`)."""
    def step(broker):
        what = "method %d.%d on channel %d" % (class_id, method_id, channel)
        while True:
            f = broker.next_frame(timeout, what)
            if skip_heartbeats and f.type == HEARTBEAT:
                continue
            if f.type != METHOD or (f.cls, f.mth, f.channel) != (class_id, method_id, channel):
                broker.fail("expected %s, got %r" % (what, f))
            return
    return step


def send(data):
    return lambda broker: broker.send(data)


def wait(seconds):
    """Sends nothing for `seconds`; what the client sends is still recorded."""
    return lambda broker: broker._stop.wait(seconds)


def silence(timeout=60.0):
    """Sends nothing until the client ends the connection (or `timeout` passes)."""
    def step(broker):
        deadline = time.monotonic() + timeout
        while not broker.client_end and time.monotonic() < deadline and not broker._stop.is_set():
            time.sleep(0.01)
    return step


def close():
    """Closes the socket the ordinary way (FIN)."""
    return lambda broker: broker._close(reset=False)


def reset():
    """Closes the socket with SO_LINGER 0, so that the client sees a reset."""
    return lambda broker: broker._close(reset=True)


def half_close():
    """Ends the broker's sending side (FIN) and keeps reading what the client sends."""
    def step(broker):
        try:
            broker.sock.shutdown(socket.SHUT_WR)
        except OSError as e:
            broker.fail("shutdown failed: %s" % e)
    return step


def standard_handshake(tune=(0, 131072, 60), start=START):
    return steps(expect_header(), send(start), expect(10, 11), send(connection_tune(*tune)),
                 expect(10, 31), expect(10, 40), send(OPEN_OK))


def standard_consume(channel=1, tag=b"#"):
    """Answers channel.open, basic.qos and basic.consume."""
    return steps(expect(20, 10, channel), send(channel_open_ok(channel)),
                 expect(60, 10, channel), send(basic_qos_ok(channel)),
                 expect(60, 20, channel), send(basic_consume_ok(tag, channel)))


def answer_close(timeout=15.0):
    """Waits for the client's connection.close and answers close-ok."""
    return steps(expect(10, 50, timeout=timeout), send(CLOSE_OK))


def expect_raw(data, timeout=10.0):
    """The next frame other than a heartbeat must be exactly `data` (one whole frame)."""
    def step(broker):
        while True:
            f = broker.next_frame(timeout, "frame %r" % data)
            if f.type == HEARTBEAT:
                continue
            if f.raw != data:
                broker.fail("expected %r, got %r" % (data, f.raw))
            return
    return step


def expect_acks(tags, channel=1, timeout=10.0):
    """The next frames other than heartbeats must be basic.ack for `tags`, in order."""
    return steps(*[expect_raw(basic_ack(tag, channel=channel), timeout) for tag in tags])


def skip_to(class_id, method_id, channel=0, timeout=20.0):
    """Waits for this method, passing over every other frame (all stay recorded)."""
    def step(broker):
        what = "method %d.%d on channel %d" % (class_id, method_id, channel)
        while True:
            f = broker.next_frame(timeout, what)
            if f.type == METHOD and (f.cls, f.mth, f.channel) == (class_id, method_id, channel):
                return
    return step


def close_exchange(timeout=20.0, delay=0.0):
    """Waits for the client's connection.close, passing over acks and heartbeats,
    and answers close-ok after `delay` seconds (the fake's own heartbeats go on)."""
    return steps(skip_to(10, 50, 0, timeout), wait(delay), send(CLOSE_OK))


def beat(every):
    """Starts sending heartbeats every `every` seconds beside the script."""
    return lambda broker: broker.start_beating(every)


def stop_beating():
    return lambda broker: broker.stop_beating()


def mark(name):
    """Records the moment in `broker.marks[name]`."""
    def step(broker):
        broker.marks[name] = time.monotonic()
    return step


def wait_until(when):
    """Sends nothing until the moment `when(broker)` (time.monotonic())."""
    return lambda broker: broker._stop.wait(max(0.0, when(broker) - time.monotonic()))


def trickle(bodies, every, first_tag=1, **kw):
    """Sends one delivery every `every` seconds, without waiting for acks."""
    def step(broker):
        for i, body in enumerate(bodies):
            if i:
                wait(every)(broker)
            broker.send(basic_deliver(body, first_tag + i, **kw))
    return step


def honour_prefetch(bodies, prefetch=3, first_tag=1, timeout=10.0, **kw):
    """Delivers `bodies` like a broker that honours the prefetch limit: at most
    `prefetch` deliveries unacknowledged, the next sent when an ack comes in. Each
    ack must be a basic.ack with multiple 0 for the oldest outstanding delivery.
    Records in `broker.outstanding` the number unacknowledged after each send."""
    def step(broker):
        broker.outstanding = []
        sent, acked = 0, 0
        while acked < len(bodies):
            while sent < len(bodies) and sent - acked < prefetch:
                broker.send(basic_deliver(bodies[sent], first_tag + sent, **kw))
                sent += 1
                broker.outstanding.append(sent - acked)
            f = broker.next_frame(timeout, "ack of delivery %d" % (first_tag + acked))
            if f.type == HEARTBEAT:
                continue
            if f.raw != basic_ack(first_tag + acked):
                broker.fail("expected the ack of delivery %d, got %r" % (first_tag + acked, f))
            acked += 1
    return step


def release_stdout():
    """Lets the program's standard output be read again (see Program, hold_after)."""
    return lambda broker: broker.program.release.set()


def await_holding(timeout=15.0):
    """Waits until the reader of the program's standard output holds (see Program)."""
    def step(broker):
        if not broker.program.holding.wait(timeout):
            broker.fail("standard output never reached %r" % broker.program.hold_after)
    return step


# ---- running the program against it ------------------------------------------------------

F_GETPIPE_SZ = 1032


class Program:
    """The program as a subprocess, its standard output read as it comes and each
    piece recorded with the time.monotonic() at which it was read.

    With `hold_after`, reading stops once standard output holds that text, until
    `release` is set, so that the program's writes block on a full pipe."""

    def __init__(self, argv, hold_after=None, timeout=120.0):
        self.argv, self.hold_after, self.timeout = list(argv), hold_after, timeout
        self.chunks = []
        self.err = b""
        self.status = self.started_at = self.exited_at = None
        self.release = threading.Event()
        self.holding = threading.Event()
        self.proc = None
        self.pipe_size = None

    def start(self):
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.started_at = time.monotonic()
        self.pipe_size = fcntl.fcntl(self.proc.stdout.fileno(), F_GETPIPE_SZ)
        self._threads = [threading.Thread(target=t, daemon=True)
                         for t in (self._read_out, self._read_err, self._wait)]
        for t in self._threads:
            t.start()
        return self

    def _read_out(self):
        fd, seen = self.proc.stdout.fileno(), b""
        held = self.hold_after is None
        while True:
            if not held and self.hold_after in seen:
                held = True
                self.holding.set()
                self.release.wait(self.timeout)
            data = os.read(fd, 16384)
            if not data:
                return
            self.chunks.append((time.monotonic(), data))
            if not held:
                seen += data

    def _read_err(self):
        self.err = self.proc.stderr.read()

    def _wait(self):
        try:
            self.status = self.proc.wait(self.timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()  # only the process this run started
            self.status = self.proc.wait()
        self.exited_at = time.monotonic()
        self.release.set()

    def finish(self):
        """Waits for the end; gives (exit status, stdout, stderr)."""
        for t in self._threads:
            t.join(self.timeout + 10)
        return self.status, self.stdout, self.err

    @property
    def stdout(self):
        return b"".join(data for _, data in self.chunks)

    def read_by(self, moment):
        """How many bytes of standard output had been read at `moment`."""
        return sum(len(data) for at, data in self.chunks if at <= moment)

    def time_of(self, text):
        """When the first occurrence of `text` in standard output had been read in full."""
        total = bytearray()
        for at, data in self.chunks:
            total += data
            if text in total[max(0, len(total) - len(data) - len(text)):]:
                return at
        return None


class Outcome:
    """What one run of the program against a fake broker left: exit status,
    standard output and error, the broker with its records, the Program."""

    def __init__(self, status, out, err, broker, program):
        self.status, self.out, self.err, self.broker, self.program = status, out, err, broker, program


def play(binary, script, args=(), hold_after=None, timeout=120.0, wrap=()):
    """Runs the program (`binary` with `args`, pointed at the fake, under the
    command `wrap` if any) against a fake broker playing `script`, and waits for
    both to finish."""
    with FakeBroker(script) as broker:
        program = Program(list(wrap) + [binary, "-host", "127.0.0.1", "-port", str(broker.port)] + list(args),
                          hold_after, timeout)
        broker.program = program
        program.start()
        status, out, err = program.finish()
        broker.settle()
    return Outcome(status, out, err, broker, program)


def outputs_with(bodies, queue_name=b"pelvane_durable"):
    """Every standard output that a run printing `bodies` may give: the bodies back
    to back after the count line, the last line between any two of them."""
    head = head_lines(queue_name)
    joined = b"".join(bodies)
    return {head + joined[:cut] + DONE_LINE + joined[cut:]
            for cut in set(itertools.accumulate([0] + [len(b) for b in bodies]))}


class ScenarioCase(unittest.TestCase):
    """Plays every `scenario_NAME` static method of the class at once, each with
    its own fake broker, when the class is set up; `self.outcome("NAME")` gives
    what it returned. Each run lasts at least the 5-second window, so running
    them side by side keeps a file's runtime near that of its slowest run."""

    @classmethod
    def setUpClass(cls):
        names = [n for n in dir(cls) if n.startswith("scenario_")]
        cls._pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(names)))
        cls._futures = {n[len("scenario_"):]: cls._pool.submit(getattr(cls, n)) for n in names}

    @classmethod
    def tearDownClass(cls):
        cls._pool.shutdown(wait=True)

    def outcome(self, name):
        return self._futures[name].result()

    def assertScriptRan(self, broker):
        self.assertEqual(broker.errors, [])
        self.assertIsNone(broker.parse_error)

    def assertPrinted(self, got, bodies, queue_name=b"pelvane_durable"):
        """Exit status 0, nothing on standard error, the three lines and `bodies`."""
        self.assertEqual((got.status, got.err), (0, b""))
        if got.out not in outputs_with(bodies, queue_name):
            self.fail("standard output %r... (%d bytes) is not the three lines with %d bodies "
                      "of %d bytes" % (got.out[:200], len(got.out), len(bodies),
                                       sum(map(len, bodies))))
