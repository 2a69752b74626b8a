"""A name server on loopback for the program's name lookups, so that no lookup
of a test leaves the machine.

The program is run in a private mount namespace (`unshare -m`, as root) whose
/etc/resolv.conf names the stub alone. The stub answers the names in its
table with their addresses (A records for IPv4, AAAA for IPv6, in the order
given), every other name with "no such name" (NXDOMAIN), or, made `silent`,
answers nothing at all, as a name server that is down.

    with StubResolver({"broker.test": "127.0.0.1"}) as dns:
        status, out, err = common.run(dns.wrap(["-host", "broker.test"]))
    with StubResolver({"broker.test": ["::1", "127.0.0.1"]}) as dns:
        dns.order("broker.test")   # ["::1", "127.0.0.1"]: as the resolver sorts them

Where no mount namespace can be made, a StubResolver raises unittest.SkipTest
with the reason from unavailable() as it is entered: the test, or the subTest
it is entered in, is skipped. A test that should be skipped before anything
else it does is marked @stubdns.needs_namespace.
"""
import functools
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import unittest

# resolv.conf takes no port: the stubs listen on port 53 of addresses of their
# own within 127.0.0.0/8, one per stub alive at a time.
_ADDRESSES = ["127.53.0.%d" % n for n in range(1, 9)]
_taken = set()
_lock = threading.Lock()

TYPE_A = 1
TYPE_AAAA = 28
CLASS_IN = 1


@functools.lru_cache(maxsize=None)
def unavailable():
    """Why this process cannot run the program under a stub (no root, no
    unshare, or no mount namespace to be had here), or None when it can. Tried
    once, by making a namespace."""
    if os.geteuid() != 0:
        return "a private mount namespace needs root"
    if shutil.which("unshare") is None:
        return "no unshare(1) on this machine"
    try:
        got = subprocess.run(["unshare", "-m", "--", "true"], capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as e:
        return "unshare -m failed: %s" % e
    if got.returncode != 0:
        return "no mount namespace can be made here: %s" % got.stderr.decode(errors="replace").strip()
    return None


def available():
    """Whether this process may make a mount namespace and bind port 53."""
    return unavailable() is None


def skip_unless_available():
    """Raises unittest.SkipTest, with the reason, where no stub can be run."""
    why = unavailable()
    if why is not None:
        raise unittest.SkipTest(why)


def needs_namespace(test):
    """Marks a test (or a function that tests call) as needing the stub: it is
    skipped where unavailable() gives a reason, tried when it is called."""
    @functools.wraps(test)
    def checked(*args, **kwargs):
        skip_unless_available()
        return test(*args, **kwargs)
    return checked


def _question_end(packet):
    """The offset after the question section's one name, type and class."""
    at = 12
    while packet[at]:
        at += 1 + packet[at]
    return at + 1 + 4


def _name(packet):
    labels, at = [], 12
    while packet[at]:
        labels.append(packet[at + 1:at + 1 + packet[at]].decode("ascii", "replace"))
        at += 1 + packet[at]
    return ".".join(labels).lower()


def _records(addresses, qtype):
    """The answer records of one type for `addresses`, in their order."""
    family = {TYPE_A: socket.AF_INET, TYPE_AAAA: socket.AF_INET6}.get(qtype)
    out = []
    for address in addresses:
        if family is not None and (":" in address) == (family == socket.AF_INET6):
            data = socket.inet_pton(family, address)
            out.append(struct.pack("!HHHIH", 0xC00C, qtype, CLASS_IN, 60, len(data)) + data)
    return out


def answer(packet, table):
    """The reply to one query: the A or AAAA records from `table`, an empty
    answer for another type of a known name, NXDOMAIN for an unknown name."""
    (ident, flags, qdcount) = struct.unpack("!HHH", packet[:6])
    end = _question_end(packet)
    qtype, qclass = struct.unpack("!HH", packet[end - 4:end])
    name = _name(packet)
    addresses = table.get(name)
    # QR, the query's opcode and RD, RA; rcode 3 is NXDOMAIN.
    reply_flags = 0x8080 | (flags & 0x7900) | (0 if addresses else 3)
    records = _records(addresses, qtype) if addresses and qclass == CLASS_IN else []
    header = struct.pack("!HHHHHH", ident, reply_flags, 1, len(records), 0, 0)
    return header + packet[12:end] + b"".join(records)


class StubResolver:
    def __init__(self, table=None, silent=False):
        # A name maps to one address or to a list of them.
        self.table = {k.lower(): [v] if isinstance(v, str) else list(v) for k, v in (table or {}).items()}
        self.silent = silent
        self.queries = []  # the names asked for, in order
        self._stop = threading.Event()

    def __enter__(self):
        skip_unless_available()
        # An address another process holds (a test run beside this one) is passed over.
        with _lock:
            for address in (a for a in _ADDRESSES if a not in _taken):
                sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                try:
                    sock.bind((address, 53))
                except OSError:
                    sock.close()
                    continue
                self.address, self.sock = address, sock
                _taken.add(address)
                break
            else:
                raise OSError("no loopback address left for a stub name server")
        self.sock.settimeout(0.2)
        self.dir = tempfile.mkdtemp(prefix="stubdns-")
        self.resolv_conf = os.path.join(self.dir, "resolv.conf")
        with open(self.resolv_conf, "w") as f:
            f.write("nameserver %s\n" % self.address)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self.thread.join(5)
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        with _lock:
            _taken.discard(self.address)

    def _serve(self):
        while not self._stop.is_set():
            try:
                packet, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                self.queries.append(_name(packet))
                if not self.silent:
                    self.sock.sendto(answer(packet, self.table), peer)
            except (IndexError, struct.error):
                continue  # not a query this stub reads

    def order(self, name, port=5672):
        """The addresses of `name` in the order the system's resolver gives
        them to a program under this stub (sorted as RFC 6724 and gai.conf
        say), as getaddrinfo with AF_UNSPEC and stream sockets returns them."""
        probe = ("import socket, sys\n"
                 "for *_, a in socket.getaddrinfo(sys.argv[1], int(sys.argv[2]), 0, socket.SOCK_STREAM):\n"
                 "    print(a[0])\n")
        got = subprocess.run(self.wrap(["/usr/bin/python3", "-c", probe, name, str(port)]),
                             capture_output=True, timeout=60, check=True)
        return got.stdout.decode().split()

    def wrap(self, argv):
        """`argv` run with this stub as the only name server: in a mount
        namespace of its own, with the stub's resolv.conf over /etc/resolv.conf."""
        return ["unshare", "-m", "--", "sh", "-c",
                'mount --bind "$0" /etc/resolv.conf && exec "$@"',
                self.resolv_conf] + list(argv)
