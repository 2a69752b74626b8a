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

Standard library only, one thread for the whole proxy. Run as a script for
manual use: faultproxy.py --upstream 127.0.0.1:5672 --fault stall,s2c,byte=300
"""
import argparse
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


class _Direction:
    def __init__(self, name, src, dst):
        self.name = name
        self.src, self.dst = src, dst
        self.passed = 0            # bytes read from src so far
        self.outgoing = []         # [release time, bytes]
        self.stalled_until = None  # a time, or float("inf")
        self.latency = 0.0
        self.corrupt_next = None   # mask for the next byte, after a timed corrupt
        self.eof = False           # src ended; dst shut for writing once drained
        self.shut = False
        self.captured = bytearray()

    def stalled(self, now):
        return self.stalled_until is not None and now < self.stalled_until


class Connection:
    """One proxied connection: its faults, what fired, and what each end sent."""

    def __init__(self, number, client, upstream, faults, t0):
        self.number = number
        self.t0 = t0
        self.client, self.upstream = client, upstream
        self.dirs = {"c2s": _Direction("c2s", client, upstream),
                     "s2c": _Direction("s2c", upstream, client)}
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
    def __init__(self, upstream, faults=(), listen=("127.0.0.1", 0)):
        self.upstream = upstream
        self.faults = list(faults)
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
                    if d.outgoing and not d.stalled(now):
                        soonest = min(soonest, d.outgoing[0][0])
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
        conn = Connection(len(self.connections), client, upstream, self.faults, time.monotonic())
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
        if len(d.captured) < CAPTURE_LIMIT:
            d.captured += data
        data = bytearray(data)
        if d.corrupt_next is not None:
            data[0] ^= d.corrupt_next
            conn.fired("corrupt %s byte %d (timed)" % (d.name, start), now)
            d.corrupt_next = None
        # Byte faults of this direction that fall in this chunk, in order.
        hits = sorted((f for f in conn.pending
                       if f.at_byte is not None and f.direction == d.name
                       and start <= f.at_byte < d.passed),
                      key=lambda f: f.at_byte)
        cut = 0
        for f in hits:
            conn.pending.remove(f)
            at = f.at_byte - start
            if f.action == "corrupt":
                data[at] ^= f.mask
                conn.fired("corrupt %s byte %d" % (d.name, f.at_byte), now)
                continue
            # What came before the fault's byte goes on its way first.
            self._queue(d, bytes(data[cut:at]), now)
            self._flush(conn, now)
            if conn.closed:
                return
            cut = at
            if f.action in ("cut", "reset"):
                conn.fired("%s at %s byte %d" % (f.action, d.name, f.at_byte), now)
                self._close(conn, f.action, reset=f.action == "reset")
                return
            self._apply(conn, d, f, now)
        self._queue(d, bytes(data[cut:]), now)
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

    def _queue(self, d, data, now):
        if data:
            d.outgoing.append([now + d.latency, data])

    def _flush(self, conn, now):
        for d in conn.dirs.values():
            if d.stalled_until is not None and not d.stalled(now):
                d.stalled_until = None  # a timed stall is over
                conn.fired("%s resumes" % d.name, now)
                if not d.eof:
                    self._watch(conn, d)
            if d.stalled(now):
                continue
            while d.outgoing and d.outgoing[0][0] <= now:
                _, data = d.outgoing.pop(0)
                try:
                    d.dst.sendall(data)
                except OSError as e:
                    conn.fired("%s: send failed: %s" % (d.name, errno.errorcode.get(e.errno, e)), now)
                    self._close(conn, "send failed", reset=True)
                    return
            if d.eof and not d.outgoing and not d.shut:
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
    args = ap.parse_args()
    lh, _, lp = args.listen.rpartition(":")
    uh, _, up = args.upstream.rpartition(":")
    proxy = FaultProxy((uh, int(up)), [_parse_fault(f) for f in args.fault], (lh, int(lp)))
    proxy.start()
    print("listening on %s:%d" % (lh, proxy.port), flush=True)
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
