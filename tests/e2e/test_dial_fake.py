"""A name with several addresses, under a stub name server: the connect time-out
holds for all of them together, an address that does not answer does not hold
back the next one, and when none connects the fatal line tells the first
address's failure.

Every address of a name serves the same port, so each run puts a fake broker,
a black hole (a listener whose full backlog drops every SYN: a connect to it
waits until it gives up) or nothing (refused) on that one port number of each
address. The resolver's own order of a name's addresses (dns.order) decides
which address plays which part. The runs go side by side (ScenarioCase); those
where nothing connects wait out the 30-second connect time-out."""
import concurrent.futures
import socket
import time
import unittest

import common
import fakebroker
import stubdns
from fakebroker import FakeBroker, Program, ScenarioCase

NAMES = {
    "mixed.test": ["::1", "127.0.0.1"],
    "four.test": ["127.0.0.2", "127.0.0.1"],
}
SCRIPT = [fakebroker.standard_handshake(), fakebroker.standard_consume(), fakebroker.answer_close()]


def family(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


class BlackHole:
    """A listener on `address`:`port` whose backlog is full: further SYNs are dropped."""

    def __init__(self, address, port):
        self.listener = socket.socket(family(address), socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, port))
        self.listener.listen(0)
        self.fillers = []
        for _ in range(3):
            f = socket.socket(family(address), socket.SOCK_STREAM)
            f.setblocking(False)
            f.connect_ex((address, port))
            self.fillers.append(f)
        time.sleep(0.1)

    def close(self):
        for f in self.fillers + [self.listener]:
            f.close()


class Refused:
    """Nothing on `address`:`port`: a connect is refused."""

    def __init__(self, address, port):
        pass

    def close(self):
        pass


def free_port(addresses):
    """A port that is free on every one of `addresses` at this moment."""
    for _ in range(50):
        probes = [socket.socket(family(a), socket.SOCK_STREAM) for a in addresses]
        try:
            probes[0].bind((addresses[0], 0))
            port = probes[0].getsockname()[1]
            for probe, address in zip(probes[1:], addresses[1:]):
                probe.bind((address, port))
            return port
        except OSError:
            continue
        finally:
            for probe in probes:
                probe.close()
    raise OSError("no port free on all of %s" % addresses)


# The broker behind an address that does not answer, or refuses: each row a
# name, what its first and its second address (in the resolver's order) are.
REACHED = [
    ("ipv6_black_hole", "mixed.test", BlackHole, FakeBroker),
    ("ipv4_black_hole", "four.test", BlackHole, FakeBroker),
    ("refused_first", "mixed.test", Refused, FakeBroker),
]
# No address connects: the failure the fatal line tells.
NONE_CONNECTS = [
    ("refused_then_black_hole", "mixed.test", Refused, BlackHole, b"Connection refused"),
    ("black_hole_then_refused", "mixed.test", BlackHole, Refused, b"i/o timeout"),
    ("refused_twice", "four.test", Refused, Refused, b"Connection refused"),
]


class SeveralAddresses(ScenarioCase):
    dns = None

    @classmethod
    def setUpClass(cls):
        if not stubdns.available():
            raise unittest.SkipTest(stubdns.unavailable())
        cls.dns = stubdns.StubResolver(NAMES).__enter__()
        cls.order = {name: cls.dns.order(name) for name in NAMES}
        # One run a row, all at once.
        cls._pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(REACHED) + len(NONE_CONNECTS))
        cls._futures = {row[0]: cls._pool.submit(cls.attempt, *row[1:4]) for row in REACHED + NONE_CONNECTS}

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.dns.__exit__(None, None, None)

    @classmethod
    def attempt(cls, name, first, second):
        """Runs the program against `name`, its first address (in the resolver's
        order) playing `first` and its second `second`: BlackHole, Refused
        or FakeBroker (the broker, playing the standard script)."""
        addresses = cls.order[name]
        port = free_port(addresses)
        parts, broker = [], None
        try:
            for kind, address in zip((first, second), addresses):
                if kind is FakeBroker:
                    broker = FakeBroker(SCRIPT, accept_timeout=40, host=address, port=port).__enter__()
                    parts.append(broker)
                else:
                    parts.append(kind(address, port))
            program = Program(cls.dns.wrap([common.BINARY, "-host", name, "-port", str(port)]), timeout=90)
            if broker:
                broker.program = program
            began = time.monotonic()
            status, out, err = program.start().finish()
            took = time.monotonic() - began
            program.proc.stdout.close()
            program.proc.stderr.close()
            if broker:
                broker.settle()
        finally:
            for part in parts:
                if part is broker:
                    part.__exit__(None, None, None)
                else:
                    part.close()
        return {"status": status, "out": out, "err": err, "broker": broker, "took": took,
                "port": port, "addresses": addresses}

    def test_the_broker_behind_an_address_that_fails_is_reached(self):
        for name, *_ in REACHED:
            with self.subTest(name):
                got = self.outcome(name)
                self.assertEqual((got["status"], got["out"], got["err"]), (0, common.progress_lines(), b""), got["addresses"])
                self.assertScriptRan(got["broker"])
                # Reached at the second address, well within the connect time-out.
                self.assertLess(got["broker"].accepted_at - got["broker"].program.started_at, 10)

    def test_when_none_connects_the_first_addresss_failure_is_told(self):
        for name, host, first, second, why in NONE_CONNECTS:
            with self.subTest(name):
                got = self.outcome(name)
                self.assertEqual((got["status"], got["out"]), (1, b""))
                self.assertEqual(common.fatal_message(got["err"]),
                                 b"connection.open: dial tcp %s:%d: connect: %s\n" % (host.encode(), got["port"], why))
                # A black hole holds the walk until the connect time-out, and no longer.
                if BlackHole in (first, second):
                    self.assertGreater(got["took"], 29)
                    self.assertLess(got["took"], 45)


if __name__ == "__main__":
    unittest.main()
