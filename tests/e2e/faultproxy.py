"""A TCP proxy on loopback that forwards to a real server and injects faults.

    proxy = FaultProxy(("127.0.0.1", 5672), [Fault("corrupt", "s2c", at_byte=700, mask=0x10)])
    with proxy:
        common.run(["-host", "127.0.0.1", "-port", str(proxy.port)])
    proxy.connections[0].events    # what fired, and when
    proxy.connections[0].captured  # {"c2s": bytes, "s2c": bytes}, as the ends sent them

Directions: "c2s" is client to server (the program to the broker), "s2c" the
other way. A fault fires either when `at_byte` bytes have passed in its
direction (the fault then acts on the byte at that offset, counted from the
first byte of the connection) or `at_time` seconds after the connection was
accepted. Every accepted connection gets the whole schedule. Actions:

    cut      FIN to both ends, then both sockets are closed; bytes on their way are dropped
    reset    RST to both ends (SO_LINGER 0)
    stall    stop forwarding in `direction` for `duration` seconds, or for good when None
    delay    from then on forward in `direction` only after `duration` seconds of latency
    corrupt  XOR the byte at the offset (or the next byte, when timed) with `mask`

Network conditions, in the manner of Toxiproxy's toxics, shape a direction
for the whole connection and combine with each other and with the faults:

    net = {"s2c": Network(slice=1400, pause=0.001), "c2s": Network(latency=0.001)}
    with FaultProxy(("127.0.0.1", 5671), network=net) as proxy: ...

    latency    seconds every byte is held back
    bandwidth  bytes a second at most
    slice      pass the stream on in pieces of at most N bytes, or "frames":
               one unit at a time, a unit being an AMQP frame (7-byte header,
               payload, end octet; the 8-byte protocol header on its own) or,
               in a TLS stream, a TLS record (5-byte header, payload)
    pause      seconds between two pieces (with slice or bandwidth)

Standard library only, one thread for the whole proxy. Run as a script for
manual use (conditions act on s2c unless --direction says otherwise):

    faultproxy.py --upstream 127.0.0.1:5672 --fault stall,s2c,byte=300
    faultproxy.py --upstream 127.0.0.1:5671 --slice 1400,0.001
    faultproxy.py --upstream 127.0.0.1:5672 --slice frames,0.001 --latency 0.001
    faultproxy.py --upstream 127.0.0.1:5672 --latency 0.001 --direction both
"""
import argparse
import collections
import dataclasses
import errno
import selectors
import socket
import struct
import threading
import time

DIRECTIONS = ("c2s", "s2c")
ACTIONS = ("cut", "reset", "stall", "delay", "corrupt")
CAPTURE_LIMIT = 4 << 20


@dataclasses.dataclass
class Fault:
    action: str
    direction: str = "s2c"          # cut and reset end both directions at once
    at_byte: int = None
    at_time: float = None
    duration: float = None           # stall: seconds, None for good; delay: latency
    mask: int = 0xFF                 # corrupt

    def __post_init__(self):
        assert self.action in ACTIONS and self.direction in DIRECTIONS
        assert (self.at_byte is None) != (self.at_time is None), "one trigger"
        assert self.action != "delay" or self.duration is not None
        assert 0 < self.mask < 256

    def __str__(self):
        trigger = ("byte %d" % self.at_byte if self.at_byte is not None
                   else "%.2f s" % self.at_time)
        extra = ""
        if self.action in ("stall", "delay"):
            extra = " for good" if self.duration is None else " %.2f s" % self.duration
        if self.action == "corrupt":
            extra = " xor 0x%02x" % self.mask
        return "%s %s at %s%s" % (self.action, self.direction, trigger, extra)


@dataclasses.dataclass
class Network:
    """What one direction's link does to the bytes passing it."""
    latency: float = 0.0
    bandwidth: float = None         # bytes a second; None: as fast as they come
    slice: object = None            # an int: pieces of at most that many bytes; "frames"
    pause: float = 0.0              # seconds between two pieces

    def __post_init__(self):
        assert self.latency >= 0 and self.pause >= 0
        assert self.bandwidth is None or self.bandwidth > 0
        assert self.slice is None or self.slice == "frames" or (
            isinstance(self.slice, int) and self.slice > 0)

    @classmethod
    def parse(cls, text):
        """From "latency=0.001,bandwidth=1.4e6,slice=1400|frames,pause=0.001"."""
        kw = {}
        for part in filter(None, text.split(",")):
            k, _, v = part.partition("=")
            if k == "slice":
                kw[k] = v if v == "frames" else int(v, 0)
            elif k in ("latency", "bandwidth", "pause"):
                kw[k] = float(v)
            else:
                raise ValueError("unknown network field %r" % k)
        return cls(**kw)

    def __str__(self):
        parts = []
        if self.latency:
            parts.append("latency %g ms" % (self.latency * 1e3))
        if self.bandwidth:
            parts.append("%g kB/s" % (self.bandwidth / 1e3))
        if self.slice:
            parts.append("frames" if self.slice == "frames" else "slices of %d B" % self.slice)
        if self.pause:
            parts.append("%g ms apart" % (self.pause * 1e3))
        return ", ".join(parts) or "as it comes"


# A unit the frame slicer cannot tell the length of (a corrupted header) is
# passed on as far as it has come rather than waited for.
UNIT_LIMIT = 16 << 20


def unit_length(buf, at_start):
    """Length of the AMQP frame or TLS record at the front of `buf`, or None
    while its header is incomplete (0 for an implausible length)."""
    if not buf:
        return None
    if buf[0] in (0x14, 0x15, 0x16, 0x17) and len(buf) >= 2 and buf[1] == 0x03:
        # TLS record: type, version (3, x), 16-bit length. AMQP frame types
        # are 1 to 4 and 8, so the two never mix up.
        if len(buf) < 5:
            return None
        return 5 + int.from_bytes(buf[3:5], "big")
    if at_start and buf[:1] == b"A":
        return 8 if len(buf) >= 8 else None   # protocol header
    if len(buf) < 7:
        return None
    n = 8 + int.from_bytes(buf[3:7], "big")
    return n if n <= UNIT_LIMIT else 0


class _Direction:
    def __init__(self, name, src, dst, net, capture):
        self.name = name
        self.src, self.dst = src, dst
        self.net = net
        self.capture = capture
        self.passed = 0            # bytes read from src so far
        self.buf = bytearray()     # read, not yet sent from offset head on
        self.head = 0
        self.queued = 0            # bytes put in buf so far
        self.sent = 0              # bytes sent to dst so far
        self.marks = collections.deque()  # (release time, stream offset where a read ended)
        self.due = 0               # stream offset up to which bytes may go now
        self.next_piece = 0.0      # when the next piece may go
        self.waiting = False       # the frame slicer waits for the rest of a unit
        self.stalled_until = None  # a time, or float("inf")
        self.latency = net.latency
        self.corrupt_next = None   # mask for the next byte, after a timed corrupt
        self.eof = False           # src ended; dst shut for writing once drained
        self.shut = False
        self.captured = bytearray()

    def stalled(self, now):
        return self.stalled_until is not None and now < self.stalled_until

    def queue(self, data, now):
        if data:
            self.buf += data
            self.queued += len(data)
            self.marks.append((now + self.latency, self.queued))

    def piece(self, now):
        """How many bytes may go now (0: none yet)."""
        while self.marks and self.marks[0][0] <= now:
            self.due = self.marks.popleft()[1]
        due = self.due - self.sent
        self.waiting = False
        if due <= 0 or now < self.next_piece:
            return 0
        net = self.net
        n = due
        if net.slice == "frames":
            unit = unit_length(self.buf[self.head:self.head + 8], self.sent == 0)
            if unit is None or unit > due:
                # The rest of the unit is on its way, or never comes.
                if not (self.eof and not self.marks):
                    self.waiting = not self.marks
                    return 0
            elif unit:
                n = unit
        elif net.slice:
            n = min(n, net.slice)
        if net.bandwidth:
            # In quanta of about 2 ms of the link's time.
            n = min(n, max(1, int(net.bandwidth / 500)))
        return n

    def spent(self, n, now):
        """Drops a piece of n bytes that went, and books it against the
        link's pace."""
        self.sent += n
        self.head += n
        if self.head == len(self.buf):
            self.buf.clear()
            self.head = 0
        elif self.head > 65536 and 2 * self.head > len(self.buf):
            # Moves what is left to the front now and then, not per piece.
            del self.buf[:self.head]
            self.head = 0
        net = self.net
        period = net.pause + (n / net.bandwidth if net.bandwidth else 0.0)
        if period:
            # A clock of the link's own that keeps the average pace when the
            # proxy wakes late, catching up at most one piece's time.
            self.next_piece = max(self.next_piece, now - period) + period

    def wake_at(self, now):
        """When this direction next has something to do, or None."""
        t = None
        if self.marks:
            t = self.marks[0][0]
        if self.due > self.sent and not self.waiting:
            t = self.next_piece if t is None else min(t, self.next_piece)
        return t


class Connection:
    """One proxied connection: its faults, what fired, and what each end sent."""

    def __init__(self, number, client, upstream, faults, t0, network, capture):
        self.number = number
        self.t0 = t0
        self.client, self.upstream = client, upstream
        self.dirs = {"c2s": _Direction("c2s", client, upstream, network["c2s"], capture),
                     "s2c": _Direction("s2c", upstream, client, network["s2c"], capture)}
        self.pending = list(faults)  # not fired yet
        self.events = []             # (seconds since accept, text)
        self.closed = False
        self.how_closed = None

    @property
    def captured(self):
        return {name: bytes(d.captured) for name, d in self.dirs.items()}

    def fired(self, text, now):
        self.events.append((round(now - self.t0, 3), text))


class FaultProxy:
    def __init__(self, upstream, faults=(), listen=("127.0.0.1", 0), network=None, capture=True):
        """`network`: {"s2c": Network, "c2s": Network}, either may be left out.
        `capture`: keep what each end sent (off for long runs)."""
        self.upstream = upstream
        self.faults = list(faults)
        network = dict(network or {})
        assert set(network) <= set(DIRECTIONS)
        self.network = {d: network.get(d) or Network() for d in DIRECTIONS}
        self.capture = capture
        self.connections = []
        self._sel = selectors.DefaultSelector()
        self._listener = socket.create_server(listen)
        self._listener.setblocking(False)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._loop, name="faultproxy", daemon=True)
        self._wake_r, self._wake_w = socket.socketpair()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self._sel.register(self._listener, selectors.EVENT_READ, "accept")
        self._sel.register(self._wake_r, selectors.EVENT_READ, "wake")
        self._thread.start()

    def stop(self):
        """Closes the listener and every connection (a FIN to each end still open)."""
        self._stop.set()
        self._wake_w.send(b"x")
        self._thread.join(10)
        with self._lock:
            for conn in self.connections:
                self._close(conn, "proxy stopped", reset=False)
        self._listener.close()
        self._wake_r.close()
        self._wake_w.close()
        self._sel.close()

    def events(self):
        """Every connection's events as (connection number, seconds, text)."""
        with self._lock:
            return [(c.number, t, text) for c in self.connections for t, text in c.events]

    # ---- the loop -----------------------------------------------------------

    def _loop(self):
        while not self._stop.is_set():
            timeout = self._next_timeout()
            for key, _ in self._sel.select(timeout):
                if self._stop.is_set():
                    break
                with self._lock:
                    if key.data == "accept":
                        self._accept()
                    elif key.data == "wake":
                        key.fileobj.recv(64)
                    else:
                        conn, d = key.data
                        if not conn.closed:
                            self._read(conn, conn.dirs[d])
            with self._lock:
                now = time.monotonic()
                for conn in self.connections:
                    if not conn.closed:
                        self._timed_faults(conn, now)
                    if not conn.closed:
                        self._flush(conn, now)

    def _next_timeout(self):
        now = time.monotonic()
        soonest = now + 0.2
        with self._lock:
            for conn in self.connections:
                if conn.closed:
                    continue
                for f in conn.pending:
                    if f.at_time is not None:
                        soonest = min(soonest, conn.t0 + f.at_time)
                for d in conn.dirs.values():
                    if d.stalled_until is not None and d.stalled_until > now:
                        soonest = min(soonest, d.stalled_until)
                    wake = None if d.stalled(now) else d.wake_at(now)
                    if wake is not None:
                        soonest = min(soonest, wake)
        return max(0.0, soonest - now)

    def _accept(self):
        try:
            client, _ = self._listener.accept()
        except BlockingIOError:
            return
        try:
            upstream = socket.create_connection(self.upstream, timeout=10)
        except OSError:
            _reset(client)
            return
        for s in (client, upstream):
            s.settimeout(10)  # sends only; reads happen when select says so
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = Connection(len(self.connections), client, upstream, self.faults, time.monotonic(),
                          self.network, self.capture)
        self.connections.append(conn)
        for d in conn.dirs.values():
            self._sel.register(d.src, selectors.EVENT_READ, (conn, d.name))

    def _read(self, conn, d):
        now = time.monotonic()
        if d.stalled(now):
            return
        try:
            data = d.src.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            conn.fired("%s: reset by its sender" % d.name, now)
            self._close(conn, "peer reset", reset=True)
            return
        except (BlockingIOError, socket.timeout):
            return
        if not data:
            d.eof = True
            self._unwatch(d.src)
            self._flush(conn, now)
            return
        start = d.passed
        d.passed += len(data)
        if d.capture and len(d.captured) < CAPTURE_LIMIT:
            d.captured += data
        # Byte faults of this direction that fall in this chunk, in order.
        hits = sorted((f for f in conn.pending
                       if f.at_byte is not None and f.direction == d.name
                       and start <= f.at_byte < d.passed),
                      key=lambda f: f.at_byte)
        if not hits and d.corrupt_next is None:
            d.queue(data, now)
            self._flush(conn, now)
            return
        data = bytearray(data)
        if d.corrupt_next is not None:
            data[0] ^= d.corrupt_next
            conn.fired("corrupt %s byte %d (timed)" % (d.name, start), now)
            d.corrupt_next = None
        cut = 0
        for f in hits:
            conn.pending.remove(f)
            at = f.at_byte - start
            if f.action == "corrupt":
                data[at] ^= f.mask
                conn.fired("corrupt %s byte %d" % (d.name, f.at_byte), now)
                continue
            # What came before the fault's byte goes on its way first.
            d.queue(data[cut:at], now)
            self._flush(conn, now)
            if conn.closed:
                return
            cut = at
            if f.action in ("cut", "reset"):
                conn.fired("%s at %s byte %d" % (f.action, d.name, f.at_byte), now)
                self._close(conn, f.action, reset=f.action == "reset")
                return
            self._apply(conn, d, f, now)
        d.queue(data[cut:], now)
        self._flush(conn, now)

    def _apply(self, conn, d, f, now):
        if f.action == "stall":
            d.stalled_until = float("inf") if f.duration is None else now + f.duration
            self._unwatch(d.src)
        elif f.action == "delay":
            d.latency = f.duration
        conn.fired("%s %s from byte %d" % (f.action, d.name, d.passed if f.at_byte is None
                                          else f.at_byte), now)

    def _timed_faults(self, conn, now):
        for f in [f for f in conn.pending if f.at_time is not None and now >= conn.t0 + f.at_time]:
            conn.pending.remove(f)
            d = conn.dirs[f.direction]
            if f.action in ("cut", "reset"):
                conn.fired("%s (timed)" % f.action, now)
                self._close(conn, f.action, reset=f.action == "reset")
                return
            if f.action == "corrupt":
                d.corrupt_next = f.mask
                continue
            self._apply(conn, d, f, now)

    def _flush(self, conn, now):
        for d in conn.dirs.values():
            if d.stalled_until is not None and not d.stalled(now):
                d.stalled_until = None  # a timed stall is over
                conn.fired("%s resumes" % d.name, now)
                if not d.eof:
                    self._watch(conn, d)
            if d.stalled(now):
                continue
            while True:
                n = d.piece(now)
                if not n:
                    break
                try:
                    with memoryview(d.buf) as whole, whole[d.head:d.head + n] as piece:
                        d.dst.sendall(piece)
                except OSError as e:
                    conn.fired("%s: send failed: %s" % (d.name, errno.errorcode.get(e.errno, e)), now)
                    self._close(conn, "send failed", reset=True)
                    return
                d.spent(n, now)
            if d.eof and d.sent == d.queued and not d.shut:
                d.shut = True
                _shutdown(d.dst, socket.SHUT_WR)
        both = conn.dirs.values()
        # Over when each direction has ended, or has ended but for a stall for good.
        if all(d.shut or d.stalled_until == float("inf") for d in both) and any(d.shut for d in both):
            self._close(conn, "ended", reset=False)

    def _watch(self, conn, d):
        try:
            self._sel.register(d.src, selectors.EVENT_READ, (conn, d.name))
        except (KeyError, ValueError):
            pass

    def _unwatch(self, s):
        try:
            self._sel.unregister(s)
        except (KeyError, ValueError):
            pass

    def _close(self, conn, how, reset):
        if conn.closed:
            return
        conn.closed = True
        conn.how_closed = how
        for s in (conn.client, conn.upstream):
            self._unwatch(s)
            if reset:
                _reset(s)
            else:
                _shutdown(s, socket.SHUT_RDWR)
                s.close()


def _shutdown(s, how):
    try:
        s.shutdown(how)
    except OSError:
        pass


def _reset(s):
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    s.close()


def _parse_fault(text):
    # action,direction,byte=N|time=S[,duration=S][,mask=0xNN]
    parts = text.split(",")
    kw = {"action": parts[0], "direction": parts[1]}
    for p in parts[2:]:
        k, _, v = p.partition("=")
        if k == "byte":
            kw["at_byte"] = int(v, 0)
        elif k == "time":
            kw["at_time"] = float(v)
        elif k == "duration":
            kw["duration"] = float(v)
        elif k == "mask":
            kw["mask"] = int(v, 0)
        else:
            raise ValueError("unknown fault field %r" % k)
    return Fault(**kw)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--listen", default="127.0.0.1:0")
    ap.add_argument("--upstream", default="127.0.0.1:5672")
    ap.add_argument("--fault", action="append", default=[],
                    help="action,direction,byte=N|time=S[,duration=S][,mask=0xNN]")
    ap.add_argument("--latency", type=float, default=0.0, help="seconds")
    ap.add_argument("--bandwidth", type=float, help="bytes a second")
    ap.add_argument("--slice", metavar="N|frames[,PAUSE]",
                    help="pieces of at most N bytes, or whole frames (TLS: records), "
                         "PAUSE seconds apart")
    ap.add_argument("--direction", choices=DIRECTIONS + ("both",), default="s2c",
                    help="where --latency, --bandwidth and --slice act (default %(default)s)")
    args = ap.parse_args()
    lh, _, lp = args.listen.rpartition(":")
    uh, _, up = args.upstream.rpartition(":")
    net = Network(latency=args.latency, bandwidth=args.bandwidth)
    if args.slice:
        size, _, pause = args.slice.partition(",")
        net.slice = size if size == "frames" else int(size, 0)
        net.pause = float(pause or 0)
        net.__post_init__()
    directions = DIRECTIONS if args.direction == "both" else (args.direction,)
    proxy = FaultProxy((uh, int(up)), [_parse_fault(f) for f in args.fault], (lh, int(lp)),
                       network={d: net for d in directions}, capture=False)
    proxy.start()
    print("listening on %s:%d, %s: %s" % (lh, proxy.port, args.direction, net), flush=True)
    seen = 0
    try:
        while True:
            time.sleep(0.2)
            events = proxy.events()
            for e in events[seen:]:
                print("connection %d, %.3f s: %s" % e, flush=True)
            seen = len(events)
    except KeyboardInterrupt:
        proxy.stop()


if __name__ == "__main__":
    main()
