"""The addresses of a chaos run, all on one port: each refuses (bound, not
listening), black-holes (a listener whose full backlog drops SYNs), accepts
slowly (a black hole until a moment, then the broker: the backlog's fillers go,
so that a SYN retransmission gets through) or is the broker.

    with Addresses([("::1", "black hole", None), ("127.0.0.1", "broker", None)]) as net:
        FakeBroker(script, host=net.broker_host, port=net.port, listeners=net.listeners)
        net.start(fake)   # the slow ones join the fake's listeners when their time comes

Sockets here never set SO_REUSEADDR, so that no other test's listener can
share an address and port of a run (a refusing address stays refusing).
"""
import errno
import socket
import threading
import time

# The addresses the draws take from (a certificate names them all); the
# stub name servers live on 127.53.0.x, and 127.0.0.254 holds a broker that
# none of a run's addresses reach.
POOL = ["127.0.0.1", "::1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6",
        "127.0.0.7", "127.1.0.1", "127.1.0.2", "127.2.3.4", "127.9.8.7"]
APART = "127.0.0.254"
_ports_lock = threading.Lock()


def _socket(address):
    return socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_STREAM)


class Addresses:
    """`plan`: (address, behaviour, seconds) in the resolver's order;
    behaviour "refuse", "black hole", "slow" (seconds: how long it holds SYNs)
    or "broker". `broker_host` is where the fake broker listens itself (the
    first "broker" address, else one apart from them all), `port` the port
    they share once `bind` has run, `listeners` the other broker addresses'
    listening sockets."""

    def __init__(self, plan):
        self.plan = list(plan)
        brokers = [a for a, b, _ in self.plan if b == "broker"]
        self.broker_host = brokers[0] if brokers else APART
        self.port = None
        self.listeners = []
        self._held = []      # every socket of ours, closed at the end
        self._fillers = {}   # slow address -> its filler sockets
        self._slow = []      # (address, listener, seconds)
        self._stop = threading.Event()
        self._thread = None

    def bind(self, port):
        """Takes `port` on every address but the fake's own; False when one of
        them is in use (the caller tries another port)."""
        self.port = port
        try:
            for address, behaviour, seconds in self.plan:
                if address == self.broker_host and behaviour == "broker":
                    continue
                s = _socket(address)
                self._held.append(s)
                s.bind((address, port))
                if behaviour == "refuse":
                    continue
                s.listen(0 if behaviour in ("black hole", "slow") else 8)
                if behaviour == "broker":
                    self.listeners.append(s)
                    continue
                self._fill(address, s)
                if behaviour == "slow":
                    self._slow.append((address, s, seconds))
        except OSError as e:
            self.close()
            if e.errno == errno.EADDRINUSE:
                return False
            raise
        return True

    def _fill(self, address, listener):
        # One filler takes the accept queue; the others wait in SYN-SENT, so
        # that the queue stays full whatever the kernel lets through.
        fillers = []
        for _ in range(3):
            f = _socket(address)
            f.setblocking(False)
            f.connect_ex(listener.getsockname()[:2])
            fillers.append(f)
        self._fillers[address] = fillers
        self._held.extend(fillers)
        time.sleep(0.02)  # the first filler's handshake completes

    def start(self, fake):
        """From now on the slow addresses open up at their moments and join
        `fake`'s listeners."""
        if self._slow:
            self._thread = threading.Thread(target=self._open_up, args=(fake,), daemon=True)
            self._thread.start()

    def _open_up(self, fake):
        began = time.monotonic()
        for address, listener, seconds in sorted(self._slow, key=lambda s: s[2]):
            if self._stop.wait(max(0.0, began + seconds - time.monotonic())):
                return
            ours = set()
            for f in self._fillers.pop(address):
                try:
                    ours.add(f.getsockname()[1])
                except OSError:
                    pass
                f.close()
            # The fillers that had come through are taken from the queue and
            # closed; anything else there is the client, left for the fake.
            listener.setblocking(False)
            while True:
                try:
                    conn, peer = listener.accept()
                except OSError:
                    break
                if peer[1] in ours:
                    conn.close()
                else:
                    self._held.append(conn)
                    fake.handed.append(conn)
                    break
            fake.listeners.append(listener)

    def close(self):
        self._stop.set()
        if self._thread:
            self._thread.join(5)
        for s in self._held:
            s.close()
        self._held = []


def reserve(plan, make_fake):
    """The fake broker (`make_fake(host, port)`) and the run's Addresses on a
    port free on all of them."""
    for _ in range(50):
        net = Addresses(plan)
        fake = make_fake(net.broker_host, 0)
        with _ports_lock:
            if net.bind(fake.port):
                fake.listeners.extend(net.listeners)
                return fake, net
        fake.listener.close()
    raise OSError("no port free on all of %s" % [a for a, _, _ in plan])
