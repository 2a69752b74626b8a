"""A chaos broker: one run's broker behaviour drawn from a seed, played against
the real binary, and what the run left, ready for test_chaos to check.

    scenario = draw(7)          # every choice of the broker and the reader
    run = play(scenario, binary)
    run.status, run.out, run.broker.frames, run.sends, run.peak_kib ...

The seed decides everything the broker and the standard-output reader do
(`random.Random(seed)`): the tune values, the deliveries and their bodies,
how fast the frames go out, the broker's heartbeats, the events it sends at
chosen moments, when it answers the client's connection.close, and how the
reader takes standard output. The moments are counted from consume-ok, so a
seed replays the same broker; the program's own timing still varies.

Each body carries its delivery tag and its length: "<tag>:<length>:", then
filler up to the length (one letter, from the tag), so that standard output
can be taken apart into bodies again. Every frame the broker sends is spelled
out with fakebroker's builders, independently of the client's encoder.
"""
import os
import random
import re
import select
import struct
import threading
import time
from dataclasses import dataclass, field as dc_field

from fakebroker import (
    BODY, CLOSE_OK, DONE_LINE, HEADER, HEARTBEAT, HEARTBEAT_FRAME, METHOD, UNBLOCKED,
    FakeBroker, Program, basic_cancel, basic_consume_ok, basic_qos_ok, channel_close,
    channel_close_ok, channel_flow, channel_open_ok, connection_blocked, connection_close, connection_start,
    connection_tune, expect, expect_header, field, frame, longstr, method, shortstr, table, OPEN_OK)

QUEUE = b"pelvane_durable"
HEAD = b"Reading from " + QUEUE + b"\nRead 0 messages\n"
PREFETCH = 3
MiB = 1 << 20


# ---- the scenario ------------------------------------------------------------------------

@dataclass
class Delivery:
    tag: int
    size: int            # the body's length in bytes
    at: float            # seconds after consume-ok; None: sent together with consume-ok
    chunk: int           # body bytes per body frame
    properties: bool     # a content header with content-type and a headers table


@dataclass
class Event:
    at: float            # seconds after consume-ok
    kind: str
    args: dict = dc_field(default_factory=dict)


@dataclass
class Scenario:
    seed: int
    channel_max: int
    frame_max: int
    heartbeat: int                 # what the broker proposes
    mechanisms: bytes
    beat_every: float              # the broker's own heartbeats; None for none
    pacing: tuple                  # None: fast; (piece bytes, bytes per second): slow
    split_small: float             # slow pacing: the share of small frames cut in two
    with_ok_first: bool            # the deliveries sent with consume-ok come before it
    deliveries: list
    events: list
    close_ok: tuple                # ("at once",), ("late", s), ("never", s of sending on)
    reader: tuple                  # ("normal",), ("slow", bytes, s), ("stall", at, s), ("close", at)

    @property
    def interval(self):
        """The heartbeat interval the client takes: the broker's 1 to 9 s, else 10."""
        return self.heartbeat if 1 <= self.heartbeat <= 9 else 10

    @property
    def largest_frame(self):
        """The largest frame the broker sends, header and end octet included."""
        sizes = [len(connection_start()), 64]
        for d in self.deliveries:
            sizes.append(8 + min(d.size, d.chunk))
            sizes.append(8 + len(_header_payload(d)))
        for e in self.events:
            if e.kind == "unacted":
                sizes.append(8 + 64 + e.args["voids"])
        return max(sizes)

    @property
    def held_bytes(self):
        """The body bytes the client may hold at once: the prefetch limit's
        worth of the largest bodies."""
        return sum(sorted((d.size for d in self.deliveries), reverse=True)[:PREFETCH])

    def seconds_to_send(self, size):
        return size / self.pacing[1] if self.pacing else 0.0

    @property
    def bound(self):
        """The latest the run may end, in seconds after the program started:
        start-up, the bodies sent slowly ahead of consume-ok, what the reader
        holds up before the window, the window and its grace, a frame still on
        its way at the close, the wait for close-ok, and room for a loaded
        machine."""
        before = 4.0
        with_ok = sum(d.size for d in self.deliveries if d.at is None)
        if self.with_ok_first:
            before += self.seconds_to_send(with_ok)
        if self.reader[0] == "slow":
            before += with_ok / (self.reader[1] / self.reader[2])
        if self.reader[0] == "stall":
            before += self.reader[2]
        closing = 0.0
        if self.close_ok[0] == "late":
            closing = self.close_ok[1]
        elif self.close_ok[0] == "never":
            closing = self.close_ok[1] + 3 * self.interval
        # the broker answers close-ok once the frame in progress is out
        in_flight = self.seconds_to_send(self.largest_frame)
        return before + 5.1 + in_flight + closing + 6.0

    def describe(self):
        lines = ["seed %d: tune channel-max %d, frame-max %d, heartbeat %d (interval %d s); mechanisms %r"
                 % (self.seed, self.channel_max, self.frame_max, self.heartbeat, self.interval,
                    self.mechanisms.decode()),
                 "  broker heartbeats: %s; pacing: %s" % (
                     "every %.2f s" % self.beat_every if self.beat_every else "none",
                     "fast" if not self.pacing else "%d-byte pieces at %.0f KB/s, %.0f%% of small frames cut"
                     % (self.pacing[0], self.pacing[1] / 1000, 100 * self.split_small)),
                 "  close-ok: %s; reader: %s" % (" ".join(str(x) for x in self.close_ok),
                                                 " ".join(str(x) for x in self.reader))]
        for d in self.deliveries:
            lines.append("  delivery %d: %d bytes%s, %s%s" % (
                d.tag, d.size, " in %d-byte frames" % d.chunk if d.size > d.chunk else "",
                "with consume-ok" if d.at is None else "at %.2f s" % d.at,
                ", with properties" if d.properties else ""))
        for e in self.events:
            lines.append("  event at %.2f s: %s %s" % (e.at, e.kind, e.args or ""))
        return "\n".join(lines)


def draw(seed):
    """The scenario of one seed."""
    rng = random.Random(seed)
    frame_max = rng.choice([0, 4096, 131072])
    heartbeat = rng.choice([0, 1, 1, 2, 2, 3, 4, 5])  # short intervals find the most
    interval = heartbeat if heartbeat else 10
    beat_every = interval * rng.uniform(0.2, 0.9) if rng.random() < 0.75 else None
    pacing, split_small = None, 0.0
    if rng.random() < 0.5:
        pacing = (int(2 ** rng.uniform(10, 16)), 10 ** rng.uniform(5.3, 6.3))  # 0.2 to 2 MB/s
        split_small = rng.uniform(0, 0.5)
    room = frame_max - 8 if frame_max else None

    first_tag = 1 if rng.random() < 0.8 else rng.randint(2 ** 32, 2 ** 64 - 100)
    count = rng.randint(0, 12)
    with_ok = min(count, rng.randint(1, PREFETCH)) if rng.random() < 0.35 else 0
    at, deliveries = 0.0, []
    # room for the longest tag and length a body of this run may carry
    head = len(b"%d:%d:" % (first_tag + count, 3 * MiB))
    for n in range(count):
        r = rng.random()
        if r < 0.12:
            size = 0
        elif r < 0.62:
            size = head + rng.randint(0, 300)
        elif r < 0.85:
            size = rng.randint(1 << 10, 128 << 10)
        else:
            size = rng.randint(256 << 10, 3 * MiB)
        if n >= with_ok:
            r = rng.random()
            # a burst, or near the window's end, or any time up to the closing step
            at = at if r < 0.25 else rng.uniform(3.8, 5.3) if r < 0.45 else rng.uniform(0.0, 7.5)
        chunk = room or (size if rng.random() < 0.7 else rng.randint(1 << 10, 256 << 10))
        deliveries.append(Delivery(first_tag + n, size, None if n < with_ok else at, max(1, chunk),
                                   rng.random() < 0.2))
    timed = sorted((d for d in deliveries if d.at is not None), key=lambda d: d.at)
    deliveries = [d for d in deliveries if d.at is None] + timed
    for n, d in enumerate(deliveries):  # tags count up in the order they go out
        d.tag = first_tag + n

    events = []
    kinds = ["flow", "blocked", "unblocked", "cancel", "channel.close", "connection.close",
             "stray", "unopened", "unacted", "unacted", "stop beating"]
    for _ in range(rng.randint(0, 6)):
        kind = rng.choice(kinds)
        args = {}
        if kind == "flow":
            args = {"active": rng.random() < 0.5}
        elif kind == "blocked":
            args = {"reason": rng.choice(["low on memory", "low on disk", ""])}
        elif kind == "cancel":
            args = {"no_wait": rng.random() < 0.5, "more": rng.random() < 0.5}
        elif kind == "channel.close":
            args = {"code": rng.choice([404, 406, 320, 541]), "text": "PRECONDITION_FAILED - chaos"}
        elif kind == "connection.close":
            args = {"code": rng.choice([320, 541, 501]), "text": "CONNECTION_FORCED - chaos"}
        elif kind == "stray":
            args = {"type": rng.choice([HEADER, BODY])}
        elif kind == "unopened":
            args = {"channel": rng.randint(2, 65535),
                    "method": rng.choice(["qos-ok", "flow", "deliver", "close", "close-ok"])}
        elif kind == "unacted":
            if frame_max:
                voids = rng.randint(0, frame_max - 80)
            else:
                voids = int(2 ** rng.uniform(10, 24))
                if pacing:  # a large table sent slowly would take minutes
                    voids = min(voids, 2 * MiB)
            args = {"method": rng.choice(["start", "start-ok", "consume", "consume unopened"]),
                    "voids": voids}
        events.append(Event(rng.uniform(0.0, 8.0), kind, args))
    events.sort(key=lambda e: e.at)

    r = rng.random()
    close_ok = (("at once",) if r < 0.35 else ("late", round(rng.uniform(0.2, 6.0), 2)) if r < 0.8
                else ("never", round(rng.uniform(0.0, 3.0), 2)))
    r = rng.random()
    if r < 0.35:
        reader = ("normal",)
    elif r < 0.65:
        reader = ("slow", rng.choice([4096, 16384, 65536, 262144]), round(rng.uniform(0.02, 0.1), 3))
    elif r < 0.85:
        reader = ("stall", round(rng.uniform(0.2, 8.0), 2), round(rng.uniform(0.5, 6.0), 2))
    else:
        reader = ("close", round(rng.uniform(0.3, 8.0), 2))
    return Scenario(seed, rng.choice([0, 0, 1, 2047, 65535]), frame_max, heartbeat,
                    rng.choice([b"PLAIN AMQPLAIN", b"AMQPLAIN PLAIN", b"PLAIN"]), beat_every,
                    pacing, split_small, rng.random() < 0.5, deliveries, events, close_ok, reader)


# ---- bodies ------------------------------------------------------------------------------

def body_of(tag, size):
    """The body of delivery `tag`: its tag and length, then filler."""
    if size == 0:
        return b""
    head = b"%d:%d:" % (tag, size)
    return head + filler(tag) * (size - len(head))


def filler(tag):
    return bytes([97 + tag % 26])


def _header_payload(d):
    flags, values = 0, b""
    if d.properties:
        # content-type and a headers table
        flags = 0x8000 | 0x2000
        values = shortstr(b"text/plain") + table(field("tag", "l", struct.pack("!q", d.tag % 2 ** 63)),
                                                 field("d", "D", b"\x02" + struct.pack("!i", 314)))
    return struct.pack("!HHQH", 60, 0, d.size, flags) + values


def delivery_frames(d, channel=1):
    """basic.deliver, its content header and its body frames."""
    body = body_of(d.tag, d.size)
    out = [method(60, 60, shortstr(b"#") + struct.pack("!QB", d.tag, 0) + shortstr(b"")
                  + shortstr(QUEUE), channel),
           frame(HEADER, channel, _header_payload(d))]
    for i in range(0, len(body), d.chunk):
        out.append(frame(BODY, channel, body[i:i + d.chunk]))
    return out


def event_frames(e):
    """The frames of one event (none for "stop beating")."""
    a = e.args
    if e.kind == "flow":
        return [channel_flow(a["active"])]
    if e.kind == "blocked":
        return [connection_blocked(a["reason"])]
    if e.kind == "unblocked":
        return [UNBLOCKED]
    if e.kind == "cancel":
        return [basic_cancel(b"#", a["no_wait"])]
    if e.kind == "channel.close":
        return [channel_close(a["code"], a["text"], 60, 80)]
    if e.kind == "connection.close":
        return [connection_close(a["code"], a["text"])]
    if e.kind == "stray":
        if a["type"] == HEADER:
            return [frame(HEADER, 0, struct.pack("!HHQH", 60, 0, 5, 0))]
        return [frame(BODY, 0, b"hello")]
    if e.kind == "unopened":
        ch, m = a["channel"], a["method"]
        if m == "qos-ok":
            return [basic_qos_ok(ch)]
        if m == "flow":
            return [channel_flow(True, ch)]
        if m == "close":
            return [channel_close(406, "x", channel=ch)]
        if m == "close-ok":
            return [channel_close_ok(ch)]
        return delivery_frames(Delivery(1, 5, 0.0, 5, False), ch)
    if e.kind == "unacted":
        voids = table(field("a", "A", longstr(b"V" * a["voids"])))
        m = a["method"]
        if m == "start":
            return [connection_start(server_properties=voids)]
        if m == "start-ok":
            return [method(10, 11, voids + shortstr(b"PLAIN") + longstr(b"\x00a\x00b") + shortstr(b"en_US"))]
        # basic.consume: reserved short, queue, tag, the bits, arguments
        consume = struct.pack("!H", 0) + shortstr(QUEUE) + shortstr(b"x") + b"\x00" + voids
        return [method(60, 20, consume, 1 if m == "consume" else 9)]
    if e.kind == "stop beating":
        return []
    raise ValueError(e.kind)


# ---- the broker --------------------------------------------------------------------------

class Send:
    """One piece of bytes the chaos broker sent: when the send began and ended."""
    __slots__ = ("began", "ended", "size", "what")

    def __init__(self, began, ended, size, what):
        self.began, self.ended, self.size, self.what = began, ended, size, what


class ChaosBroker:
    """Plays a scenario on a FakeBroker: the handshake and the subscription as
    asked, then the timeline. Records `sends` (every piece, heartbeats
    included), `marks` (moments by name, time.monotonic()) and `given` (the
    tags delivered whole to the subscription before a cancel or the channel's
    close)."""

    def __init__(self, scenario):
        self.sc = scenario
        self.rng = random.Random(scenario.seed * 7919 + 1)  # the pieces of slow pacing
        self.sends = []
        self.marks = {}
        self.given = set()
        self.acked = 0
        self.seen = 0                # client frames looked at
        self.client_close_at = None  # when the client's connection.close arrived
        self.over = False            # close-ok went out, or the broker fell silent
        self.protocol_errors = []    # when a frame went out that the client is to close on
        # (began, ended) of the last piece of each method on channel 0 that answers nothing
        self.channel_0_methods = []
        self.fake = FakeBroker([self.script])
        self._beat_stop = threading.Event()
        self._beater = None

    # -- sending

    def _put(self, data, what, paced=True):
        """Sends one whole frame (or the protocol's bytes) under the send lock, so
        that heartbeats never land inside it; slowly, in pieces, if the
        scenario says so. Gives when its last piece began and ended, or None
        once the connection is gone."""
        fake, pacing = self.fake, self.sc.pacing if paced else None
        # (bytes, seconds after the first piece)
        data = memoryview(data)
        pieces = [(data, 0.0)]
        if pacing:
            size, rate = pacing
            if len(data) > size:
                pieces = [(data[i:i + size], i / rate) for i in range(0, len(data), size)]
            elif len(data) > 1 and self.rng.random() < self.sc.split_small:
                cut = self.rng.randint(1, len(data) - 1)
                pieces = [(data[:cut], 0.0), (data[cut:], self.rng.uniform(0.001, 0.02))]
        with fake._send_lock:
            began = time.monotonic()
            for piece, after in pieces:
                delay = began + after - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                at = time.monotonic()
                try:
                    fake.sock.sendall(piece)
                except OSError:
                    return None
                self.sends.append(Send(at, time.monotonic(), len(piece), what))
        return at, self.sends[-1].ended

    def _beat(self, every):
        while not self._beat_stop.wait(every):
            if self.fake.client_end or self.fake._closed or self.fake._stop.is_set():
                return
            if not self._put(HEARTBEAT_FRAME, "heartbeat", paced=False):
                return

    def stop_beating(self):
        self._beat_stop.set()

    # -- what the client sent

    def _scan(self):
        frames = self.fake.frames
        while self.seen < len(frames):
            f = frames[self.seen]
            self.seen += 1
            if f.type != METHOD:
                continue
            if (f.cls, f.mth) == (60, 80):
                self.acked += 1
            elif (f.cls, f.mth, f.channel) == (10, 50, 0) and self.client_close_at is None:
                self.client_close_at = f.at

    # -- the script

    def script(self, fake):
        sc = self.sc
        expect_header()(fake)
        fake.send(connection_start(mechanisms=sc.mechanisms))
        expect(10, 11)(fake)
        fake.send(connection_tune(sc.channel_max, sc.frame_max, sc.heartbeat))
        expect(10, 31)(fake)
        if sc.beat_every:
            self._beater = threading.Thread(target=self._beat, args=(sc.beat_every,), daemon=True)
            self._beater.start()
        expect(10, 40)(fake)
        fake.send(OPEN_OK)
        expect(20, 10, 1)(fake)
        fake.send(channel_open_ok())
        expect(60, 10, 1)(fake)
        fake.send(basic_qos_ok())
        expect(60, 20, 1)(fake)
        try:
            self.timeline()
        finally:
            self.stop_beating()

    def _deliver(self, d):
        """One delivery, frame by frame; close-ok may go out between its frames.
        False when the timeline is over."""
        frames = delivery_frames(d)
        for n, data in enumerate(frames):
            if not self._put(data, "delivery %d" % d.tag):
                return False
            if n + 1 < len(frames) and self._closing():
                return False
        if "cancel" not in self.marks and "channel closed" not in self.marks:
            self.given.add(d.tag)
        return True

    def _closing(self):
        """Answers the client's connection.close when the scenario says so, or
        falls silent instead; True once it has."""
        if self.over:
            return True
        self._scan()
        now = time.monotonic()
        if self.client_close_at is not None and "client close seen" not in self.marks:
            self.marks["client close seen"] = now
        seen = self.marks.get("client close seen")
        if seen is None or "broker close" in self.marks:
            return False
        policy = self.sc.close_ok
        if policy[0] == "at once" or (policy[0] == "late" and now >= seen + policy[1]):
            self.over = True
            self.marks["close-ok"] = now
            self._put(CLOSE_OK, "close-ok")
        elif policy[0] == "never" and now >= seen + policy[1]:
            self.over = True
            self.marks["silent"] = now
            self.stop_beating()
        return self.over
        return False

    def timeline(self):
        sc, fake = self.sc, self.fake
        self._play()
        # The client ends the connection now: after close-ok, after the
        # broker's close, or once it has heard nothing for long enough.
        deadline = time.monotonic() + 3 * sc.interval + 15
        while not (fake.client_end or fake._closed or fake._stop.is_set()) and time.monotonic() < deadline:
            self._closing()
            time.sleep(0.01)

    def _play(self):
        """consume-ok, then deliveries and events as they fall due, until close-ok,
        silence or the end of the connection."""
        sc, fake = self.sc, self.fake
        with_ok = [d for d in sc.deliveries if d.at is None]
        for d in with_ok if sc.with_ok_first else []:
            if not self._deliver(d):
                return
        self.marks["consume-ok"] = time.monotonic()
        if not self._put(CONSUME_OK_FRAME, "consume-ok"):
            return
        for d in [] if sc.with_ok_first else with_ok:
            if not self._deliver(d):
                return
        t0 = self.marks["consume-ok"]
        deliveries = [d for d in sc.deliveries if d.at is not None]
        events = list(sc.events)
        sent = len(with_ok)
        while not (fake.client_end or fake._closed or fake._stop.is_set()):
            if self._closing():
                return
            if "broker close" in self.marks:
                time.sleep(0.01)  # nothing more after our own close; the client answers
                continue
            now = time.monotonic()
            ev = events[0] if events and t0 + events[0].at <= now else None
            ch_open = "channel closed" not in self.marks
            cancelled = "cancel" in self.marks
            dv = None
            if deliveries and t0 + deliveries[0].at <= now:
                if not ch_open or (cancelled and not self.marks.get("more after cancel")):
                    deliveries.pop(0)  # a broker sends nothing more for that consumer
                    continue
                if sent - self.acked < PREFETCH:
                    dv = deliveries[0]
            if ev and (not dv or ev.at <= dv.at):
                events.pop(0)
                if not self._event(ev, ch_open):
                    return
            elif dv:
                deliveries.pop(0)
                sent += 1
                if not self._deliver(dv):
                    return
            else:
                time.sleep(0.005)

    def _event(self, e, ch_open):
        """Sends one event; False when the timeline is to stop."""
        now = time.monotonic()
        if e.kind == "stop beating":
            self.marks.setdefault("beats stopped", now)
            self.stop_beating()
            return True
        if e.kind in ("flow", "cancel", "channel.close") and not ch_open:
            return True  # the channel is gone: nothing more on it
        if e.kind == "unacted" and e.args["method"] == "consume" and not ch_open:
            return True
        if e.kind == "cancel":
            self.marks.setdefault("cancel", now)
            self.marks["more after cancel"] = e.args["more"]
        elif e.kind == "channel.close":
            self.marks["channel closed"] = now
        elif e.kind == "connection.close":
            self.marks["broker close"] = now
        elif e.kind == "stray" or (e.kind == "unopened" and e.args["method"] not in ("close", "close-ok")) \
                or (e.kind == "unacted" and e.args["method"] == "consume unopened"):
            # the client is to close the connection on it
            self.protocol_errors.append(now)
        for data in event_frames(e):
            last = self._put(data, "event %s" % e.kind)
            if not last:
                return False
        if e.kind == "unacted" and e.args["method"] in ("start", "start-ok"):
            self.channel_0_methods.append(last)
        return True


CONSUME_OK_FRAME = basic_consume_ok()


# ---- the program and its reader ----------------------------------------------------------

class ChaosProgram(Program):
    """The program, its standard output taken as the scenario's reader does, and
    the most memory it held (VmHWM, polled) in `peak_kib`."""

    def __init__(self, argv, reader, timeout):
        super().__init__(argv, timeout=timeout)
        self.reader = reader
        self.peak_kib = 0
        self.reader_closed_at = None

    def start(self):
        super().start()
        poll = threading.Thread(target=self._poll_memory, daemon=True)
        poll.start()
        self._threads.append(poll)
        return self

    def finish(self):
        got = super().finish()
        for pipe in (self.proc.stdout, self.proc.stderr):
            pipe.close()
        return got

    def _poll_memory(self):
        path = "/proc/%d/status" % self.proc.pid
        while self.proc.poll() is None:
            try:
                with open(path) as status:
                    for line in status:
                        if line.startswith("VmHWM:"):
                            self.peak_kib = max(self.peak_kib, int(line.split()[1]))
                            break
            except OSError:
                pass
            time.sleep(0.02)

    def _read_out(self):
        fd, kind = self.proc.stdout.fileno(), self.reader[0]
        size, gap = (self.reader[1], self.reader[2]) if kind == "slow" else (65536, 0.0)
        stalled = False
        while True:
            since = time.monotonic() - self.started_at
            if kind == "close" and since >= self.reader[1]:
                self.reader_closed_at = time.monotonic()
                self.proc.stdout.close()
                return
            if kind == "stall" and not stalled and since >= self.reader[1]:
                stalled = True
                time.sleep(self.reader[2])
            ready, _, _ = select.select([fd], [], [], 0.05)
            if not ready:
                continue
            data = os.read(fd, size)
            if not data:
                return
            self.chunks.append((time.monotonic(), data))
            if gap:
                time.sleep(gap)


# ---- one run -----------------------------------------------------------------------------

class Run:
    """What one run left."""

    def __init__(self, scenario, broker, program, status, out, err):
        self.scenario, self.broker, self.program = scenario, broker, program
        self.status, self.out, self.err = status, out, err
        self.fake = broker.fake
        self.peak_kib = program.peak_kib
        self.duration = (program.exited_at - program.started_at) if program.exited_at else None

    def last_byte_before(self, moment):
        """When the last piece the broker began sending before `moment` began."""
        began = [s.began for s in self.broker.sends if s.began < moment]
        began += [b for b, _, _ in self.fake.sent if b < moment]
        return max(began) if began else None


def play(scenario, binary):
    broker = ChaosBroker(scenario)
    with broker.fake as fake:
        program = ChaosProgram([binary, "-host", "127.0.0.1", "-port", str(fake.port)],
                               scenario.reader, timeout=scenario.bound + 30)
        fake.program = program
        program.start()
        status, out, err = program.finish()
        fake.settle(timeout=5 + 3 * scenario.interval)
        broker.stop_beating()
    return Run(scenario, broker, program, status, out, err)


# ---- standard output taken apart ---------------------------------------------------------

@dataclass
class Printed:
    tag: int
    start: int           # offset in standard output
    end: int             # offset after the last byte printed
    whole: bool


BODY_HEAD = re.compile(rb"(\d+):(\d+):")


def printed_bodies(out, sizes, reader_closed):
    """Standard output as the three lines and the bodies, in order: a list of
    Printed, or a text saying where it is something else. `sizes` maps each tag
    the broker delivered to its body's size. After a reader that closed early,
    what was read may stop anywhere."""
    if not out.startswith(HEAD):
        if reader_closed and HEAD.startswith(out):
            return []
        return "standard output begins %r, not the first two lines" % out[:80]
    pos, done, bodies = len(HEAD), False, []
    while pos < len(out):
        rest = out[pos:pos + 64]
        if not done and out.startswith(DONE_LINE, pos):
            done, pos = True, pos + len(DONE_LINE)
            continue
        if not done and reader_closed and DONE_LINE.startswith(out[pos:]):
            break
        if bodies and not bodies[-1].whole:
            return "%d bytes at offset %d follow a body cut short (delivery %d)" % (
                len(out) - pos, pos, bodies[-1].tag)
        m = BODY_HEAD.match(rest)
        if m is None:
            # Cut short within its first bytes: the next delivery whose body
            # begins so, after the last one printed.
            after = bodies[-1].tag if bodies else -1
            tail = out[pos:]
            tag = next((t for t in sorted(sizes) if t > after and sizes[t]
                        and body_of(t, sizes[t]).startswith(tail)), None)
            if tag is None or len(tail) > 40:
                return "offset %d holds %r, no body's beginning" % (pos, rest)
            bodies.append(Printed(tag, pos, len(out), False))
            break
        tag, size = int(m.group(1)), int(m.group(2))
        if sizes.get(tag) != size:
            return "offset %d holds a body for delivery %d of %d bytes, which the broker did not send" % (
                pos, tag, size)
        end = min(pos + size, len(out))
        want = body_of(tag, size)
        if out[pos:end] != want[:end - pos]:
            bad = next(i for i in range(end - pos) if out[pos + i] != want[i])
            return "the body of delivery %d is not as sent from its byte %d on" % (tag, bad)
        bodies.append(Printed(tag, pos, end, end - pos == size))
        pos = end
    if not done and not reader_closed:
        return "no done line"
    return bodies


def read_at(program, offset):
    """When the reader had read standard output up to `offset`."""
    total = 0
    for at, data in program.chunks:
        total += len(data)
        if total >= offset:
            return at
    return None


def describe_frames(frames, since):
    def one(f):
        t = f.at - since
        if f.type == HEARTBEAT:
            return "%.2f heartbeat" % t
        if f.type == METHOD:
            extra = ""
            if (f.cls, f.mth) == (60, 80):
                extra = " tag %d" % struct.unpack("!Q", f.args[:8])[0]
            elif (f.cls, f.mth) == (10, 50):
                extra = " %d" % struct.unpack("!H", f.args[:2])[0]
            return "%.2f %d.%d ch%d%s" % (t, f.cls, f.mth, f.channel, extra)
        return "%.2f type %d ch%d" % (t, f.type, f.channel)
    return ", ".join(one(f) for f in frames)
