"""A chaos broker: one run's broker behaviour drawn from a seed, played against
the real binary, and what the run left, ready for test_chaos to check.

    scenario = draw(7)          # every choice of the broker, the reader and the rest
    run = play(scenario, binary)
    run.status, run.out, run.broker.frames, run.sends, run.peak_kib, run.cpu ...
    shutdown()                  # after the last run: the stub name server, the CA

The seed decides everything the broker and the standard-output reader do:
the tune values, the deliveries (their count, sizes, moments, body frames
and properties), how fast the frames go out, the broker's heartbeats, the
events it sends at chosen moments, when it answers the client's
connection.close, and how the reader takes standard output; and what lies
around them: the host the program is given (an address, or a name whose
addresses refuse, black-hole, accept slowly or are the broker: chaosnet),
TLS and how its records are cut (tlsengine), how the broker ends the
connection, the signals at start and one sent, and the kind of standard
output (chaosout). Each decision draws from a random stream of its own,
seeded by the seed and the decision's name (`stream`), so that a decision
added or drawn anew leaves every other one of each seed as it was. The
kinds of event are one table, EVENTS: each kind's draw, frames, and what it
means to the broker and the invariants. The moments are counted from
consume-ok, so a seed replays the same broker; the program's own timing
still varies.

Each body carries its delivery tag and its length: "<tag>:<length>:", then
filler up to the length (one letter, from the tag), so that standard output
can be taken apart into bodies again. Every frame the broker sends is spelled
out with fakebroker's builders, independently of the client's encoder.
"""
import functools
import itertools
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field as dc_field

import chaosnet
import chaosout
import stubdns
import throwaway_ca
import tlsengine
from common import DONE_LINE, head_lines
from fakebroker import (
    BODY, CLOSE_OK, HEADER, HEARTBEAT, HEARTBEAT_FRAME, METHOD, UNBLOCKED,
    FakeBroker, Program, basic_cancel, basic_consume_ok, basic_qos_ok, channel_close,
    channel_close_ok, channel_flow, channel_open_ok, connection_blocked, connection_close, connection_start,
    connection_tune, expect, expect_header, field, frame, longstr, method, shortstr, table, OPEN_OK)

QUEUE = b"pelvane_durable"
HEAD = head_lines(QUEUE)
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
    name: str            # its kind: a key of EVENTS
    args: dict = dc_field(default_factory=dict)

    @property
    def kind(self):
        return EVENTS[self.name]

    def frames(self):
        return self.kind.frames(self.args)

    @functools.cached_property
    def largest_frame(self):
        return max((len(f) for f in self.frames()), default=0)


@dataclass
class Net:
    name: str            # the host name the program is given; None: plan[0]'s address itself
    plan: list           # (address, behaviour, seconds), in the order the program tries them

    @property
    def host(self):
        """As the program is given it: an IPv6 address in brackets."""
        host = self.name or self.plan[0][0]
        return "[%s]" % host if ":" in host else host

    @property
    def works(self):
        """An address that takes the connection at once."""
        return any(b == "broker" for _, b, _ in self.plan)

    @property
    def may_work(self):
        return any(b in ("broker", "slow") for _, b, _ in self.plan)

    @property
    def delays(self):
        """Whether the connect may take long: an address that does not answer."""
        return any(b in ("black hole", "slow") for _, b, _ in self.plan)

    def shown(self, port):
        """host:port as the program's texts show them."""
        return "%s:%d" % (self.host, port)


@dataclass
class Tls:
    version: int         # the highest version the broker offers: tlsengine.TLS1_2_VERSION or TLS1_3_VERSION
    records: str         # "frame": a record per frame; "cut": frames cut into records of random sizes
    together: float      # the share of deliveries whose records go out in one send
    cuts: float          # the share of sends cut into pieces with short pauses
    events: list         # (seconds after consume-ok, "key update", "key update requested" or "renegotiate")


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
    # What lies around the broker and the program, each drawn from a stream of
    # its own (see `stream`), so that a seed's broker stays as it was.
    net: Net = None                # the name or address the program is given, and what each address does
    tls: Tls = None                # None: plain TCP
    end: tuple = None              # how the broker ends the connection, if it does (see draw_end)
    signals: dict = None           # "INT", "HUP", "TERM", "PIPE": "default", "ignored" or "blocked" at start
    stdout: tuple = ("pipe", None)  # the kind of standard output (chaosout.KINDS), a pipe's size
    kill: tuple = None             # (signal name, seconds after the start) sent to the program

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
        sizes += [e.largest_frame for e in self.events]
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
            # a read takes no more than a pipe or a terminal holds
            most = {"pty": 4095}.get(self.stdout[0], self.stdout[1] or 65536)
            if self.stdout[0] in ("socket", "seqpacket"):
                most = self.reader[1]
            before += with_ok / (min(self.reader[1], most) / self.reader[2])
        if self.reader[0] == "stall":
            before += self.reader[2]
        closing = 0.0
        if self.close_ok[0] == "late":
            closing = self.close_ok[1]
        elif self.close_ok[0] == "never":
            closing = self.close_ok[1] + 3 * self.interval
        # the broker answers close-ok once the frame in progress is out (under
        # TLS perhaps a whole delivery sent at once)
        in_flight = self.seconds_to_send(self.largest_frame)
        if self.tls and self.deliveries:
            in_flight = self.seconds_to_send(max(d.size for d in self.deliveries) + self.largest_frame)
        total = before + 5.1 + in_flight + closing + 6.0
        if self.tls:
            total += 1.0  # the handshake, renegotiations
        if self.end and self.end[0] == "deaf":
            total += self.end[1] + self.end[2]  # the close goes unheard until the broker ends it
        if self.net and not self.net.may_work:
            return CONNECT_TIMEOUT + 6.0
        if self.net and self.net.delays:
            total += CONNECT_TIMEOUT
        return total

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
            lines.append("  event at %.2f s: %s %s" % (e.at, e.name, e.args or ""))
        if self.net:
            lines.append("  host %s: %s" % (self.net.host, ", ".join(
                "%s %s%s" % (a, b, " for %.2f s" % t if b == "slow" else "") for a, b, t in self.net.plan)))
        if self.tls:
            lines.append("  TLS up to 1.%d, records %s, %.0f%% of deliveries in one send, %.0f%% of sends "
                         "cut; %s" % (self.tls.version - 0x0301, self.tls.records, 100 * self.tls.together,
                                      100 * self.tls.cuts, ", ".join("%s at %.2f s" % (k, t) for t, k in
                                                                     self.tls.events) or "no key updates"))
        if self.end:
            lines.append("  the broker ends the connection: %s" % " ".join(str(x) for x in self.end))
        lines.append("  standard output %s%s; signals at start %s; %s" % (
            self.stdout[0], " of %d bytes" % self.stdout[1] if self.stdout[1] else "",
            ", ".join("%s %s" % kv for kv in sorted((self.signals or {}).items())),
            "SIG%s at %.2f s" % self.kill if self.kill else "no signal sent"))
        return "\n".join(lines)


def draw(seed):
    """The scenario of one seed. Each decision draws from a stream of its own
    (`stream(seed, name)`), so that a decision added or redrawn leaves the
    others as they were."""
    tune = stream(seed, "tune")
    frame_max = tune.choice([0, 4096, 131072])
    heartbeat = tune.choice([0, 1, 1, 2, 2, 3, 4, 5])  # short intervals find the most
    channel_max = tune.choice([0, 0, 1, 2047, 65535])
    mechanisms = tune.choice([b"PLAIN AMQPLAIN", b"AMQPLAIN PLAIN", b"PLAIN"])
    beats = stream(seed, "heartbeats")
    interval = heartbeat if heartbeat else 10
    beat_every = interval * beats.uniform(0.2, 0.9) if beats.random() < 0.75 else None
    pace = stream(seed, "pacing")
    pacing, split_small = None, 0.0
    if pace.random() < 0.5:
        pacing = (int(2 ** pace.uniform(10, 16)), 10 ** pace.uniform(5.3, 6.3))  # 0.2 to 2 MB/s
        split_small = pace.uniform(0, 0.5)
    order = stream(seed, "consume-ok order")
    sc = Scenario(seed, channel_max, frame_max, heartbeat, mechanisms, beat_every, pacing, split_small,
                  order.random() < 0.5, draw_deliveries(seed, frame_max), [], draw_close_ok(seed),
                  draw_reader(seed))
    sc.events = draw_events(seed, sc)
    sc.net = draw_net(seed)
    sc.tls = draw_tls(seed)
    sc.end = draw_end(seed, sc.tls is not None)
    sc.signals, sc.stdout, sc.kill = draw_process(seed)
    if sc.stdout[0] == "seqpacket":
        # Bodies ahead of consume-ok surely reach standard output together
        # (test_chaos, 14). A reader that goes early, more often: on this
        # kind the kernel sends no SIGPIPE with EPIPE (test_chaos, 9).
        sc.with_ok_first = True
        gone = stream(seed, "seqpacket reader")
        if gone.random() < 0.4:
            sc.reader = ("close", round(gone.uniform(0.3, 5.0), 2))
    pace = stream(seed, "pipe reader")
    if sc.stdout[1] and pace.random() < 0.4:
        # A page at a time, often: where the window's end cuts between
        # bodies, test_chaos (12) can tell when the next one began; a burst
        # of deliveries at the window's end often makes that cut.
        sc.reader = ("slow", 4096, round(pace.uniform(0.002, 0.1), 3))
        if pace.random() < 0.5:
            _burst(sc, pace, frame_max)
    return sc


def draw_deliveries(seed, frame_max):
    """0 to 12 deliveries, their tags counting up in the order they go out:
    each one's size, moment, body frames and properties from a stream of
    their own."""
    count = stream(seed, "delivery count")
    sizes, timing = stream(seed, "delivery sizes"), stream(seed, "delivery timing")
    chunks, properties = stream(seed, "delivery chunks"), stream(seed, "delivery properties")
    first_tag = 1 if count.random() < 0.8 else count.randint(2 ** 32, 2 ** 64 - 100)
    total = count.randint(0, 12)
    with_ok = min(total, count.randint(1, PREFETCH)) if count.random() < 0.35 else 0
    room = frame_max - 8 if frame_max else None
    # room for the longest tag and length a body of this run may carry
    head = len(b"%d:%d:" % (first_tag + total, 3 * MiB))
    at, deliveries = 0.0, []
    for n in range(total):
        r = sizes.random()
        if r < 0.12:
            size = 0
        elif r < 0.62:
            size = head + sizes.randint(0, 300)
        elif r < 0.85:
            size = sizes.randint(1 << 10, 128 << 10)
        else:
            size = sizes.randint(256 << 10, 3 * MiB)
        if n >= with_ok:
            r = timing.random()
            # a burst, or near the window's end, or any time up to the closing step
            at = at if r < 0.25 else timing.uniform(3.8, 5.3) if r < 0.45 else timing.uniform(0.0, 7.5)
        chunk = room or (size if chunks.random() < 0.7 else chunks.randint(1 << 10, 256 << 10))
        deliveries.append(Delivery(first_tag + n, size, None if n < with_ok else at, max(1, chunk),
                                   properties.random() < 0.2))
    timed = sorted((d for d in deliveries if d.at is not None), key=lambda d: d.at)
    deliveries = [d for d in deliveries if d.at is None] + timed
    for n, d in enumerate(deliveries):
        d.tag = first_tag + n
    return deliveries


EVENT_SLOTS = 6


def draw_events(seed, sc):
    """The broker's events: 0 to EVENT_SLOTS slots (their number from a
    stream of its own), and in each slot each kind of EVENTS at its rate,
    from the kind's own stream, so that a kind added leaves the other kinds'
    events as they were."""
    slots = stream(seed, "events").randint(0, EVENT_SLOTS)
    events = []
    for name, kind in EVENTS.items():
        rng = stream(seed, "event " + name)
        for _ in range(slots):
            if rng.random() < kind.rate:
                events.append(Event(rng.uniform(0.0, 8.0), name, kind.draw(rng, sc)))
    events.sort(key=lambda e: e.at)
    return events


def draw_close_ok(seed):
    """When the broker answers the client's connection.close: ("at once",),
    ("late", s), or ("never", s of sending on)."""
    rng = stream(seed, "close-ok")
    r = rng.random()
    return (("at once",) if r < 0.35 else ("late", round(rng.uniform(0.2, 6.0), 2)) if r < 0.8
            else ("never", round(rng.uniform(0.0, 3.0), 2)))


def draw_reader(seed):
    """How standard output is read: ("normal",), ("slow", bytes, s),
    ("stall", at, s) or ("close", at)."""
    rng = stream(seed, "reader")
    r = rng.random()
    if r < 0.35:
        return ("normal",)
    if r < 0.65:
        return ("slow", rng.choice([4096, 16384, 65536, 262144]), round(rng.uniform(0.02, 0.1), 3))
    if r < 0.85:
        return ("stall", round(rng.uniform(0.2, 8.0), 2), round(rng.uniform(0.5, 6.0), 2))
    return ("close", round(rng.uniform(0.3, 8.0), 2))


def _burst(sc, rng, frame_max):
    """A delivery of 8 to 100 KB and one or two small ones, all at one moment
    about the window's end; the tags count up again in the order all go out."""
    at = rng.uniform(4.85, 5.05)
    first = sc.deliveries[0].tag if sc.deliveries else 1
    head = len(b"%d:%d:" % (first + len(sc.deliveries) + 3, 3 * MiB))
    sizes = [rng.randint(8 << 10, 100 << 10)] + [head + rng.randint(0, 300) for _ in range(rng.randint(1, 2))]
    for size in sizes:
        sc.deliveries.append(Delivery(0, size, at, frame_max - 8 if frame_max else size, False))
    with_ok = [d for d in sc.deliveries if d.at is None]
    sc.deliveries = with_ok + sorted((d for d in sc.deliveries if d.at is not None), key=lambda d: d.at)
    for n, d in enumerate(sc.deliveries):
        d.tag = first + n


def stream(seed, name):
    """The random stream of one kind of decision: a new kind draws from a
    stream of its own and leaves every other seed's choices as they were."""
    return random.Random("%d:%s" % (seed, name))


def _pick(rng, weighted):
    """One of the (weight, value) pairs, by weight."""
    r = rng.random() * sum(w for w, _ in weighted)
    for w, value in weighted:
        r -= w
        if r < 0:
            return value
    return weighted[-1][1]


NAMES = "chaos.test"  # the runs' host names are s<seed>.chaos.test
CONNECT_TIMEOUT = 30.0


def draw_net(seed):
    """The host the program is given: mostly an address, else a name with 1 to
    4 addresses, each refusing, black-holing, accepting slowly or the broker.
    The plan is in the stub's order; play() puts it in the resolver's."""
    rng = stream(seed, "net")
    if rng.random() < 0.7:
        address = _pick(rng, [(0.7, "127.0.0.1"), (0.15, "::1"), (0.15, None)]) or rng.choice(chaosnet.POOL[2:])
        return Net(None, [(address, "broker", None)])
    count = _pick(rng, [(0.3, 1), (0.3, 2), (0.2, 3), (0.2, 4)])
    plan = []
    for address in rng.sample(chaosnet.POOL, count):
        behaviour = _pick(rng, [(0.4, "broker"), (0.2, "refuse"), (0.25, "black hole"), (0.15, "slow")])
        plan.append((address, behaviour, round(rng.uniform(0.2, 6.0), 2) if behaviour == "slow" else None))
    return Net("s%d.%s" % (seed, NAMES), plan)


def draw_tls(seed):
    rng = stream(seed, "tls")
    if rng.random() >= 0.3:
        return None
    version = rng.choice([tlsengine.TLS1_2_VERSION, tlsengine.TLS1_3_VERSION])
    kinds = ["key update", "key update requested"] if version == tlsengine.TLS1_3_VERSION else ["renegotiate"]
    events = sorted((round(rng.uniform(0.0, 8.0), 2), rng.choice(kinds)) for _ in range(rng.randint(0, 3)))
    return Tls(version, rng.choice(["frame", "cut"]), rng.random(), rng.uniform(0, 0.5), events)


def draw_end(seed, tls):
    """None, or how the broker ends the connection at a moment after consume-ok:
    ("fin", at), ("rst", at); under TLS ("close_notify", at, "fin" or "open")
    or ("corrupt", at, "fin" or "open"), a record the client cannot decrypt,
    after which the broker beats on or closes; or ("deaf", at, seconds, "rst"
    or "fin", beating): it stops reading, beats on or falls quiet, and ends
    the connection that much later."""
    rng = stream(seed, "end")
    if rng.random() >= (0.5 if tls else 0.3):
        return None
    at = round(rng.uniform(0.0, 8.0), 2)
    kind = _pick(rng, [(0.25, "fin"), (0.3, "rst"), (0.3, "deaf"), (0.15 if tls else 0.0, "close_notify"),
                       (0.5 if tls else 0.0, "corrupt")])
    if kind == "corrupt":
        at /= 2  # well within the window: what the client does next shows longer
    if kind in ("close_notify", "corrupt"):
        return (kind, at, _pick(rng, [(0.7, "fin"), (0.3, "open")]))
    if kind == "deaf":
        return (kind, at, round(rng.uniform(0.5, 6.0), 2), _pick(rng, [(0.7, "rst"), (0.3, "fin")]),
                rng.random() < 0.5)
    return (kind, at)


SIGNALS = ("INT", "HUP", "TERM", "PIPE")


def draw_process(seed):
    """How each signal stands at start, the kind of standard output, and the
    signal sent, if any."""
    rng = stream(seed, "process")
    signals = {name: _pick(rng, [(0.6, "default"), (0.2, "ignored"), (0.2, "blocked")]) for name in SIGNALS}
    kind = _pick(rng, [(0.38, "pipe"), (0.12, "nonblocking pipe"), (0.12, "socket"), (0.1, "seqpacket"),
                       (0.14, "file"), (0.14, "pty")])
    # A pipe of one page tells best when a body was written (test_chaos, 12).
    size = _pick(rng, [(0.3, None), (0.7, 4096)]) if "pipe" in kind else None
    kill = None
    if rng.random() < 0.25:
        kill = (_pick(rng, [(0.4, "TERM"), (0.3, "INT"), (0.3, "HUP")]), round(rng.uniform(0.05, 10.0), 2))
    return signals, (kind, size), kill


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


# ---- the events --------------------------------------------------------------------------

def _never(args):
    return False


def _always(args):
    return True


@dataclass(frozen=True)
class Kind:
    """A kind of event the broker sends at a drawn moment after consume-ok:
    how often and how it is drawn, its frames, and what it means to the
    broker and to the invariants. The predicates take the event's arguments."""
    rate: float                      # the chance of one in each of a run's event slots
    frames: object                   # the frames it sends
    draw: object = lambda rng, sc: {}  # its arguments, from its stream and the scenario so far
    on_channel: object = _never      # sent only while channel 1 stands
    ends: str = None                 # what it ends: one of ENDS, or None
    goes_on: object = _never         # deliveries still follow the subscription's end
    fatal: object = _never           # the client is to close the connection on it
    # A method on channel 0 that answers nothing: the closing step may take
    # it as its wrong reply and end the connection.
    wrong_reply: object = _never
    mute: bool = False               # the broker's own heartbeats stop


# What an event may end; each ends those before it too.
ENDS = ("subscription", "channel", "connection")


def _unacted_args(rng, sc):
    """A method the client is not to act on, padded with a table of 1 KB to
    16 MB (within the frame size when one was tuned; at most 2 MB when sent
    slowly, which would otherwise take minutes)."""
    if sc.frame_max:
        voids = rng.randint(0, sc.frame_max - 80)
    else:
        voids = int(2 ** rng.uniform(10, 24))
        if sc.pacing:
            voids = min(voids, 2 * MiB)
    return {"method": rng.choice(["start", "start-ok", "consume", "consume unopened"]), "voids": voids}


def _unacted_frames(a):
    voids = table(field("a", "A", longstr(b"V" * a["voids"])))
    m = a["method"]
    if m == "start":
        return [connection_start(server_properties=voids)]
    if m == "start-ok":
        return [method(10, 11, voids + shortstr(b"PLAIN") + longstr(b"\x00a\x00b") + shortstr(b"en_US"))]
    # basic.consume: reserved short, queue, tag, the bits, arguments
    consume = struct.pack("!H", 0) + shortstr(QUEUE) + shortstr(b"x") + b"\x00" + voids
    return [method(60, 20, consume, 1 if m == "consume" else 9)]


def _unopened_frames(a):
    """A frame on a channel the client never opened."""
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


def _stray_frames(a):
    """Content on channel 0, with no method before it."""
    if a["type"] == HEADER:
        return [frame(HEADER, 0, struct.pack("!HHQH", 60, 0, 5, 0))]
    return [frame(BODY, 0, b"hello")]


# Every kind of event, by name; a new kind is one entry here.
EVENTS = {
    "flow": Kind(
        1 / 11, lambda a: [channel_flow(a["active"])], lambda rng, sc: {"active": rng.random() < 0.5},
        on_channel=_always),
    "blocked": Kind(
        1 / 11, lambda a: [connection_blocked(a["reason"])],
        lambda rng, sc: {"reason": rng.choice(["low on memory", "low on disk", ""])}),
    "unblocked": Kind(1 / 11, lambda a: [UNBLOCKED]),
    "cancel": Kind(
        1 / 11, lambda a: [basic_cancel(b"#", a["no_wait"])],
        lambda rng, sc: {"no_wait": rng.random() < 0.5, "more": rng.random() < 0.5},
        on_channel=_always, ends="subscription", goes_on=lambda a: a["more"]),
    "channel.close": Kind(
        1 / 11, lambda a: [channel_close(a["code"], a["text"], 60, 80)],
        lambda rng, sc: {"code": rng.choice([404, 406, 320, 541]), "text": "PRECONDITION_FAILED - chaos"},
        on_channel=_always, ends="channel"),
    "connection.close": Kind(
        1 / 11, lambda a: [connection_close(a["code"], a["text"])],
        lambda rng, sc: {"code": rng.choice([320, 541, 501]), "text": "CONNECTION_FORCED - chaos"},
        ends="connection"),
    "stray": Kind(
        1 / 11, _stray_frames, lambda rng, sc: {"type": rng.choice([HEADER, BODY])}, fatal=_always),
    "unopened": Kind(
        1 / 11, _unopened_frames,
        lambda rng, sc: {"channel": rng.randint(2, 65535),
                         "method": rng.choice(["qos-ok", "flow", "deliver", "close", "close-ok"])},
        fatal=lambda a: a["method"] not in ("close", "close-ok")),
    "unacted": Kind(
        2 / 11, _unacted_frames, _unacted_args, on_channel=lambda a: a["method"] == "consume",
        fatal=lambda a: a["method"] == "consume unopened",
        wrong_reply=lambda a: a["method"] in ("start", "start-ok")),
    "stop beating": Kind(1 / 11, lambda a: [], mute=True),
}


# ---- the broker --------------------------------------------------------------------------

class Send:
    """One piece of bytes the chaos broker sent: when the send began and ended."""
    __slots__ = ("began", "ended", "size", "what")

    def __init__(self, began, ended, size, what):
        self.began, self.ended, self.size, self.what = began, ended, size, what


class ChaosBroker:
    """Plays a scenario on a FakeBroker: the handshake and the subscription as
    asked, then the timeline. Records `sends` (every piece, heartbeats
    included), `marks` (moments by name, time.monotonic(); each event kind's
    first), `happened` (the events sent) and `given` (the tags delivered
    whole to the subscription before an event ended it)."""

    def __init__(self, scenario):
        self.sc = scenario
        self.rng = stream(scenario.seed, "pacing pieces")
        self.sends = []
        self.marks = {}
        self.given = set()
        self.sent_whole = {}         # tag -> when its delivery's last byte had gone out
        self.acked = 0
        self.seen = 0                # client frames looked at
        self.client_close_at = None  # when the client's connection.close arrived
        self.over = False            # close-ok went out, or the broker fell silent
        self.happened = []           # the events sent, as Happened
        self.fake = None  # play() makes it, on the scenario's addresses
        self.tls_rng = stream(scenario.seed, "tls records")
        self._beat_stop = threading.Event()
        self._beater = None

    # -- sending

    def _records(self, frames):
        """Under TLS, the sizes of the records that carry frames of these sizes:
        a record per frame, or each frame cut into records of random sizes
        (small frames into many tiny ones; larger ones into few, so that the
        encryption here keeps pace)."""
        if self.sc.tls.records == "frame":
            return frames
        rng, out = self.tls_rng, []
        for size in frames:
            most = rng.choice([4, 16, 64, 512]) if size <= 512 else rng.randint(1024, 16384)
            while size > 0:
                n = min(size, rng.randint(1, most))
                out.append(n)
                size -= n
        return out

    def _put(self, data, what, paced=True, frames=None):
        """Sends whole frames (or the protocol's bytes) under the send lock, so
        that heartbeats never land inside them; slowly, in pieces, if the
        scenario says so. Under TLS the records are cut as the scenario says
        (at least one per frame of `frames`, the sizes of the frames in
        `data`), and their bytes perhaps sent in pieces with short pauses.
        Gives when its last piece began and ended, or None once the
        connection is gone."""
        fake, pacing = self.fake, self.sc.pacing if paced else None
        with fake._send_lock:
            plain = max(1, len(data))
            if fake.engine is not None:
                if fake.engine.shut or fake._closed:
                    return None
                try:
                    data = fake.engine.encrypt(data, self._records(frames or [len(data)]))
                except tlsengine.TlsError:
                    return None
            # (bytes, seconds after the first piece)
            data = memoryview(data)
            pieces = [(data, 0.0)]
            if pacing:
                size, rate = pacing
                if fake.engine is not None:
                    rate *= len(data) / plain  # the plaintext's pace, whatever the records add
                if len(data) > size:
                    pieces = [(data[i:i + size], i / rate) for i in range(0, len(data), size)]
                elif len(data) > 1 and self.rng.random() < self.sc.split_small:
                    cut = self.rng.randint(1, len(data) - 1)
                    pieces = [(data[:cut], 0.0), (data[cut:], self.rng.uniform(0.001, 0.02))]
            elif self.sc.tls and len(data) > 1 and self.tls_rng.random() < self.sc.tls.cuts:
                cuts = sorted(self.tls_rng.sample(range(1, len(data)), min(len(data) - 1, self.tls_rng.randint(1, 3))))
                after, pieces = 0.0, []
                for a, b in zip([0] + cuts, cuts + [len(data)]):
                    pieces.append((data[a:b], after))
                    after += self.tls_rng.uniform(0.0005, 0.02)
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
        Under TLS perhaps all its records in one send. False when the
        timeline is over."""
        frames = delivery_frames(d)
        if self.sc.tls and self.tls_rng.random() < self.sc.tls.together:
            if not self._put(b"".join(frames), "delivery %d" % d.tag, frames=[len(f) for f in frames]):
                return False
            frames = []
        for n, data in enumerate(frames):
            if not self._put(data, "delivery %d" % d.tag):
                return False
            if n + 1 < len(frames) and self._closing():
                return False
        if self.ended("subscription") is None:
            self.given.add(d.tag)
        self.sent_whole[d.tag] = time.monotonic()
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
        if seen is None or self.ended("connection") is not None:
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
        tls_events = list(sc.tls.events) if sc.tls else []
        sent = len(with_ok)
        while not (fake.client_end or fake._closed or fake._stop.is_set()):
            if self._closing():
                return
            if sc.end and time.monotonic() >= t0 + sc.end[1]:
                self._end()
                return
            if tls_events and time.monotonic() >= t0 + tls_events[0][0]:
                self._tls_event(tls_events.pop(0)[1])
                continue
            if self.ended("connection") is not None:
                time.sleep(0.01)  # nothing more after our own close; the client answers
                continue
            now = time.monotonic()
            ev = events[0] if events and t0 + events[0].at <= now else None
            dv = None
            if deliveries and t0 + deliveries[0].at <= now:
                if not self._delivering():
                    deliveries.pop(0)  # a broker sends nothing more for that consumer
                    continue
                if sent - self.acked < PREFETCH:
                    dv = deliveries[0]
            if ev and (not dv or ev.at <= dv.at):
                events.pop(0)
                if not self._event(ev):
                    return
            elif dv:
                deliveries.pop(0)
                sent += 1
                if not self._deliver(dv):
                    return
            else:
                time.sleep(0.005)

    def _end(self):
        """The broker ends the connection as the scenario says."""
        sc, fake = self.sc, self.fake
        kind = sc.end[0]
        self.over = True  # no close-ok after this
        if kind == "deaf":
            fake.reading.clear()
            self.marks["deaf"] = time.monotonic()
            if not sc.end[4]:
                self.stop_beating()
            fake._stop.wait(sc.end[2])
            kind = sc.end[3]
        elif kind in ("close_notify", "corrupt"):
            with fake._send_lock:
                self.marks["broker end"] = time.monotonic()  # before the client can answer it
                try:
                    if kind == "corrupt":  # a heartbeat whose authentication tag fails
                        wire = bytearray(fake.engine.encrypt(HEARTBEAT_FRAME))
                        wire[-1] ^= 0x5A
                        wire = bytes(wire)
                    else:
                        wire = fake.engine.close_notify()
                    began = time.monotonic()
                    fake.sock.sendall(wire)
                    self.sends.append(Send(began, time.monotonic(), len(wire), kind))
                except (tlsengine.TlsError, OSError):
                    pass
            if kind == "close_notify":
                self.stop_beating()
            if sc.end[2] == "open":
                return  # the TCP connection stays; the client is to end it
            kind = "fin"
        self.stop_beating()
        self.marks.setdefault("broker end", time.monotonic())
        fake._close(reset=kind == "rst")

    def _tls_event(self, kind):
        """A KeyUpdate, or a renegotiation (waited for, with nothing else sent
        meanwhile), while the broker reads."""
        fake = self.fake
        engine = fake.engine
        if engine is None or engine.shut or not fake.reading.is_set():
            return
        with fake._send_lock:
            try:
                wire = engine.renegotiate() if kind == "renegotiate" else engine.key_update(kind.endswith("requested"))
            except tlsengine.TlsError:
                return
            if not wire:
                return
            began = time.monotonic()
            try:
                fake.sock.sendall(wire)
            except OSError:
                return
            self.sends.append(Send(began, time.monotonic(), len(wire), "tls " + kind))
            self.marks.setdefault(kind, began)
            deadline = began + 3.0
            while kind == "renegotiate" and engine.renegotiating and time.monotonic() < deadline \
                    and not (fake.client_end or fake._closed):
                time.sleep(0.002)

    def _event(self, e):
        """Sends one event as its kind says; False when the timeline is to stop."""
        if e.kind.on_channel(e.args) and self.ended("channel") is not None:
            return True  # the channel is gone: nothing more on it
        happened = Happened(e, time.monotonic())
        self.happened.append(happened)
        self.marks.setdefault(e.name, happened.at)
        if e.kind.mute:
            self.stop_beating()
        for data in e.frames():
            happened.last = self._put(data, "event " + e.name)
            if not happened.last:
                return False
        return True

    # -- what the events sent have done

    def ended(self, what):
        """When an event first ended `what` (one of ENDS) or more; None while
        none has."""
        wider = ENDS[ENDS.index(what):]
        return min((h.at for h in self.happened if h.event.kind.ends in wider), default=None)

    def _delivering(self):
        """Whether deliveries still go out: the channel stands, and the
        subscription too, unless the event that ended it lets them go on."""
        if self.ended("channel") is not None:
            return False
        ends = [h.event for h in self.happened if h.event.kind.ends == "subscription"]
        return not ends or ends[-1].kind.goes_on(ends[-1].args)

    def moments(self, which):
        """When the events for which `which(event)` holds were sent."""
        return [h.at for h in self.happened if which(h.event)]


class Happened:
    """An event the broker sent: when it began (before its first byte) and
    (began, ended) of its last piece, None until that went out."""
    __slots__ = ("event", "at", "last")

    def __init__(self, event, at):
        self.event, self.at, self.last = event, at, None


CONSUME_OK_FRAME = basic_consume_ok()


# ---- the program and its reader ----------------------------------------------------------

class ChaosProgram(Program):
    """The program with the scenario's standard output (chaosout) taken as its
    reader does, the signals set as the scenario says at start, perhaps a
    signal sent; the most memory it held (VmHWM, polled) in `peak_kib`, the
    CPU time it used (user and system, from wait4) in `cpu`."""

    def __init__(self, argv, scenario, timeout, env=None):
        super().__init__(argv, timeout=timeout)
        self.sc = scenario
        self.env = env
        self.out = chaosout.Stdout(scenario.stdout[0], scenario.reader, scenario.stdout[1])
        self.chunks = self.out.chunks
        self.peak_kib = 0
        self.cpu = None
        self.signal_sent_at = None  # when the scenario's signal went to the program

    @property
    def reader_closed_at(self):
        return self.out.closed_at

    def start(self):
        # The signals are set by env(1) right before the program: a
        # preexec_fn would run Python in a child forked from this threaded
        # process, which may deadlock. Each is set to be ignored or to its
        # default, and blocked or not, from a mask that the child inherits
        # from this thread cleared of them: this process may have been
        # started with some ignored or blocked (nohup ignores SIGHUP, a
        # shell's background job SIGINT).
        prefix = ["env"]
        for name, how in sorted((self.sc.signals or {}).items()):
            prefix.append("--%s-signal=%s" % ("ignore" if how == "ignored" else "default", name))
            if how == "blocked":
                prefix.append("--block-signal=" + name)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [getattr(signal, "SIG" + name) for name in SIGNALS])
        fd = self.out.open()
        self.proc = subprocess.Popen(self._wrap(prefix + self.argv), stdin=subprocess.DEVNULL, stdout=fd,
                                     stderr=subprocess.PIPE, env=self.env)
        self.started_at = time.monotonic()
        self.out.spawned()
        self._pidfd = os.pidfd_open(self.proc.pid)
        self._threads = [threading.Thread(target=t, daemon=True)
                         for t in (self._read_out, self._read_err, self._wait, self._poll_memory, self._signal)]
        for t in self._threads:
            t.start()
        return self

    def _wrap(self, argv):
        return argv

    def finish(self):
        got = super().finish()
        self.proc.stderr.close()
        self.out.close()
        os.close(self._pidfd)
        return got

    def _wait(self):
        # wait4 for the CPU time; Popen is told the status so that it never
        # waits itself.
        deadline = self.started_at + self.timeout
        while True:
            pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                signal.pidfd_send_signal(self._pidfd, signal.SIGKILL)  # only the process this run started
                pid, status, usage = os.wait4(self.proc.pid, 0)
                break
            time.sleep(0.005)
        self.exited_at = time.monotonic()
        self.cpu = usage.ru_utime + usage.ru_stime
        self.status = -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
        self.proc.returncode = self.status
        self.release.set()

    def _signal(self):
        if not self.sc.kill:
            return
        name, at = self.sc.kill
        delay = self.started_at + at - time.monotonic()
        if delay > 0 and self.release.wait(delay):
            return  # it ended first
        # Not before the program runs: the wrappers before it (unshare, sh,
        # env) have not yet set the signals as the scenario says.
        binary = os.path.realpath(self.argv[0])
        while self.exited_at is None:
            try:
                if os.readlink("/proc/%d/exe" % self.proc.pid) == binary:
                    break
            except OSError:
                pass
            if self.release.wait(0.002):
                return
        if self.exited_at is None:
            self.signal_sent_at = time.monotonic()
            try:
                signal.pidfd_send_signal(self._pidfd, getattr(signal, "SIG" + name))
            except ProcessLookupError:
                self.signal_sent_at = None

    def _poll_memory(self):
        path = "/proc/%d/status" % self.proc.pid
        while self.exited_at is None:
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
        self.out.read(self.started_at, lambda: self.exited_at is not None)


# ---- what a run shares with the others ------------------------------------------------

class Shared:
    """What every run of this process uses: a throw-away CA with the server
    certificate for the runs' names and addresses, its TLS contexts, and one
    stub name server, which each run gives a name of its own (None where no
    mount namespace can be had: runs then take a literal address)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="chaos-")
        self.ca = throwaway_ca.make(self.dir, ["*." + NAMES], chaosnet.POOL)
        self.contexts = {v: tlsengine.ServerContext(self.ca.cert, self.ca.key, v)
                         for v in (tlsengine.TLS1_2_VERSION, tlsengine.TLS1_3_VERSION)}
        self.why_no_names = stubdns.unavailable()
        self.dns = None
        if self.why_no_names is None:
            self.dns = stubdns.StubResolver({}).__enter__()
        self._orders = {}
        self._probes = itertools.count()
        self._lock = threading.Lock()

    def order(self, addresses):
        """The order in which the resolver gives `addresses` (given in this order)."""
        key = tuple(addresses)
        with self._lock:
            if key in self._orders:
                return self._orders[key]
            # a name of each probe's own: two runs may probe the same addresses at once
            name = "order-%d.%s" % (next(self._probes), NAMES)
        self.dns.table[name] = list(addresses)
        try:
            got = self.dns.order(name)
        finally:
            self.dns.table.pop(name, None)
        with self._lock:
            self._orders[key] = got
        return got

    def close(self):
        if self.dns:
            self.dns.__exit__(None, None, None)
        shutil.rmtree(self.dir, ignore_errors=True)


_shared = None
_shared_lock = threading.Lock()


def shared():
    global _shared
    with _shared_lock:
        if _shared is None:
            _shared = Shared()
        return _shared


def shutdown():
    global _shared
    with _shared_lock:
        if _shared is not None:
            _shared.close()
            _shared = None


# ---- one run -----------------------------------------------------------------------------

class Run:
    """What one run left."""

    def __init__(self, scenario, broker, program, status, out, err, port):
        self.scenario, self.broker, self.program = scenario, broker, program
        self.status, self.out, self.err = status, out, err
        self.port = port
        self.fake = broker.fake
        self.peak_kib = program.peak_kib
        self.cpu = program.cpu
        self.duration = (program.exited_at - program.started_at) if program.exited_at else None

    def _began(self):
        """When each piece of AMQP's bytes the broker sent began, in order:
        not TLS's own records (its handshakes, KeyUpdates, alerts), which
        carry no frame."""
        began = [s.began for s in self.broker.sends if s.what not in TLS_ONLY and not s.what.startswith("tls ")]
        began += [b for b, _, data in self.fake.sent if data]
        return sorted(began)

    def last_byte_before(self, moment):
        """When the last piece the broker began sending before `moment` began."""
        began = [b for b in self._began() if b < moment]
        return began[-1] if began else None

    def silence_between(self, first, last):
        """The shortest and the longest time since the broker's last piece
        began, at some moment from `first` to `last`."""
        began = self._began()

        def at(moment):
            before = [b for b in began if b < moment]
            return moment - before[-1] if before else float("inf")
        inside = [b for b in began if first < b <= last]
        return (0.0 if inside else at(first)), max([at(last)] + [at(b) for b in inside])


TLS_ONLY = ("close_notify", "corrupt")


def resolve(scenario):
    """The scenario as this machine can play it: with no stub name server the
    name's first broker address is given literally (or, with none, its
    first address); a name's plan put in the resolver's order."""
    env = shared()
    net = scenario.net
    if net is None or net.name is None:
        return scenario
    if env.dns is None:
        first = next((p for p in net.plan if p[1] == "broker"), net.plan[0])
        scenario.net = Net(None, [first])
        return scenario
    order = env.order([a for a, _, _ in net.plan])
    by_address = {p[0]: p for p in net.plan}
    scenario.net = Net(net.name, [by_address[a] for a in order])
    scenario.net.given = [a for a, _, _ in net.plan]  # the stub's order
    return scenario


def play(scenario, binary):
    env = shared()
    scenario = resolve(scenario)
    net_plan = scenario.net.plan if scenario.net else [("127.0.0.1", "broker", None)]
    broker = ChaosBroker(scenario)
    context = env.contexts[scenario.tls.version] if scenario.tls else None
    fake, net = chaosnet.reserve(net_plan, lambda host, port: FakeBroker(
        [broker.script], accept_timeout=scenario.bound, host=host, port=port, tls=context))
    broker.fake = fake
    name = scenario.net.name if scenario.net else None
    argv = [binary, "-host", scenario.net.host if scenario.net else "127.0.0.1", "-port", str(net.port)]
    if scenario.tls:
        argv += ["-protocol", "amqps"]
    child_env = dict(os.environ, SSL_CERT_FILE=env.ca.ca)
    try:
        if name:
            env.dns.table[name] = list(getattr(scenario.net, "given", [a for a, _, _ in net_plan]))
        with fake:
            program = ChaosProgram(argv, scenario, timeout=scenario.bound + 30, env=child_env)
            if name:
                program._wrap = env.dns.wrap
            fake.program = program
            net.start(fake)
            program.start()
            status, out, err = program.finish()
            if fake.accepted_at is not None:
                fake.settle(timeout=5 + 3 * scenario.interval)
            broker.stop_beating()
    finally:
        net.close()
        if name:
            env.dns.table.pop(name, None)
    return Run(scenario, broker, program, status, out, err, net.port)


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
