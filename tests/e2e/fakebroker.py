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
import queue
import select
import socket
import struct
import threading
import time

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
                  routing_key=b"pelvane_durable", channel=1, chunk=None):
    """basic.deliver, its content header (no properties) and the body in frames of
    at most `chunk` bytes (one frame when None; none for an empty body)."""
    body = _b(body)
    out = method(60, 60, shortstr(tag) + struct.pack("!QB", delivery_tag, 1 if redelivered else 0)
                 + shortstr(exchange) + shortstr(routing_key), channel)
    out += frame(HEADER, channel, struct.pack("!HHQH", 60, 0, len(body), 0))
    step = chunk or max(len(body), 1)
    for i in range(0, len(body), step):
        out += frame(BODY, channel, body[i:i + step])
    return out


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
    """Listens on 127.0.0.1 (a free port), takes one connection and runs the script on it.

    Recorded: `raw` (every byte received), `header` (the first 8 bytes), `frames`,
    `parse_error`, `accepted_at`, `client_end` ("eof" or "reset", None while the
    client keeps its side open), `client_end_at`, `broker_closed_at`, `errors`."""

    def __init__(self, script, accept_timeout=30.0):
        self.script = list(script)
        self.accept_timeout = accept_timeout
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.sock = None
        self.raw = bytearray()
        self.header = None
        self.frames = []
        self.parse_error = None
        self.accepted_at = self.client_end = self.client_end_at = self.broker_closed_at = None
        self.errors = []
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
        self._script_thread.join(10)
        self._close(reset=False)
        if self._reader:
            self._reader.join(10)
        self.listener.close()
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
        try:
            self.sock.sendall(data)
        except OSError as e:
            self.fail("send failed: %s" % e)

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

    def _serve(self):
        deadline = time.monotonic() + self.accept_timeout
        self.listener.settimeout(0.05)
        while self.sock is None:
            if self._stop.is_set() or time.monotonic() > deadline:
                if self.script:
                    self.errors.append("the client never connected")
                return
            try:
                self.sock, _ = self.listener.accept()
            except socket.timeout:
                pass
        self.accepted_at = time.monotonic()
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
        while True:
            with self._io:
                if self._closed:
                    return
                try:
                    ready, _, _ = select.select([self.sock], [], [], 0.05)
                    data = self.sock.recv(65536) if ready else None
                except ConnectionResetError:
                    data = "reset"
                except OSError:
                    return
            if data is None:
                continue
            if data in (b"", "reset"):
                self.client_end = "eof" if data == b"" else "reset"
                self.client_end_at = time.monotonic()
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
