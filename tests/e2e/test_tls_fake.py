"""TLS against a small scripted server: how the end of the broker's stream
reads under TLS, next to the same over plain TCP; the server name the
client sends, for a host name and for address literals; and, while a request
waits, a reply whose last record OpenSSL holds and a reset."""
import os
import select
import struct
import time
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest

import common
import fakebroker as fb
import throwaway_ca

PROTOCOL_HEADER = b"AMQP\x00\x00\x09\x01"
# connection.start's frame header and the first bytes of its payload: a
# frame the broker never finishes.
START_CUT = b"\x01\x00\x00\x00\x00\x01\x00\x00\x0a"


def make_certificate(directory):
    """A throw-away CA and a server certificate for localhost, 127.0.0.1 and ::1
    signed by it."""
    throwaway_ca.make(directory, ["localhost"], ["127.0.0.1", "::1"])


def family(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


class Server:
    """Takes one connection on any of `addresses` (one port for all), reads the
    protocol header, sends `reply` and closes the TCP connection, under TLS
    without the close-notify alert."""

    def __init__(self, reply, context=None, addresses=("127.0.0.1",)):
        self.reply, self.context = reply, context
        self.listeners = [socket.create_server((addresses[0], 0), family=family(addresses[0]))]
        self.port = self.listeners[0].getsockname()[1]
        self.listeners += [socket.create_server((a, self.port), family=family(a)) for a in addresses[1:]]
        self.header = b""
        self.thread = threading.Thread(target=self.serve, daemon=True)

    def serve(self):
        ready, _, _ = select.select(self.listeners, [], [], 30)
        if not ready:
            return
        conn, _ = ready[0].accept()
        conn.settimeout(30)
        if self.context:
            try:
                conn = self.context.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError):
                conn.close()  # the client refused the handshake: it says why
                return
        while len(self.header) < len(PROTOCOL_HEADER):
            got = conn.recv(len(PROTOCOL_HEADER) - len(self.header))
            if not got:
                break
            self.header += got
        conn.sendall(self.reply)
        # close() alone sends no close-notify: the peer sees a bare FIN.
        conn.close()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.thread.join(30)
        for listener in self.listeners:
            listener.close()


class Certified(unittest.TestCase):
    """A throw-away CA and server certificate for the class's tests; `context`
    is a server's TLS context with them, `trust` the environment that has the
    program trust the CA."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qr-tls-")
        make_certificate(cls.dir)
        cls.context = cls.server_context()
        cls.trust = {"SSL_CERT_FILE": os.path.join(cls.dir, "ca.pem")}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    @classmethod
    def server_context(cls):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(cls.dir, "server.pem"), os.path.join(cls.dir, "server-key.pem"))
        return context


class EndOfStream(Certified):

    def test_same_texts_as_over_tcp(self):
        # A FIN without the alert ends the stream as it does over TCP, so the
        # fatal line reads the same whichever transport carried it.
        for reply, reason in [(b"", b"EOF"), (START_CUT, b"unexpected EOF")]:
            for protocol in ("amqp", "amqps"):
                with self.subTest(reason=reason, protocol=protocol):
                    context = self.context if protocol == "amqps" else None
                    with Server(reply, context) as server:
                        status, out, err = common.run(
                            ["-protocol", protocol, "-host", "localhost", "-port", str(server.port)],
                            env=self.trust)
                    self.assertEqual(server.header, PROTOCOL_HEADER)
                    self.assertEqual((status, out), (1, b""))
                    self.assertEqual(common.fatal_message(err),
                                     b'connection.open: Exception (501) Reason: "' + reason + b'"\n')


class ServerNames(Certified):
    """An address literal is no server name (RFC 6066): none is sent, and the
    certificate's IP addresses are checked against the address, without its
    zone. A host name goes as the server name."""

    def test_literals_send_none_names_go_as_they_are(self):
        for host, sent in [("127.0.0.1", None), ("[::1]", None),
                           # Interface 1 is loopback.
                           ("[::1%251]", None), ("localhost", "localhost")]:
            with self.subTest(host=host):
                names = []
                context = self.server_context()
                context.sni_callback = lambda sock, name, ctx: names.append(name)
                with Server(b"", context, addresses=("127.0.0.1", "::1")) as server:
                    status, out, err = common.run(
                        ["-protocol", "amqps", "-host", host, "-port", str(server.port)], env=self.trust)
                self.assertEqual(names, [sent])
                # The handshake stood: the protocol header came through it.
                self.assertEqual((status, out), (1, b""))
                self.assertEqual(common.fatal_message(err), b'connection.open: Exception (501) Reason: "EOF"\n')
                self.assertEqual(server.header, PROTOCOL_HEADER)


class TlsBroker:
    """A broker under TLS, one blocking step after another: the handshake and the
    subscription, then each of `bodies` in one send, its ack awaited before the
    next is sent, then the close. It never sends a heartbeat (tune 60: the
    client's interval is 10 s), so nothing but its deliveries moves the client.
    Records when each delivery was sent and its ack came (time.monotonic())."""

    def __init__(self, context, bodies):
        self.context, self.bodies = context, bodies
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sent, self.acked, self.errors = [], [], []
        self.thread = threading.Thread(target=self.serve, daemon=True)

    def frame(self):
        """The next frame: (type, channel, payload); heartbeats are passed over."""
        while True:
            kind, channel, size = struct.unpack("!BHI", self.exactly(7))
            payload = self.exactly(size + 1)[:-1]
            if kind != fb.HEARTBEAT:
                return kind, channel, payload

    def exactly(self, n):
        got = b""
        while len(got) < n:
            data = self.conn.recv(n - len(got))
            if not data:
                raise EOFError("the client ended the connection")
            got += data
        return got

    def expect(self, class_id, method_id):
        kind, _, payload = self.frame()
        if kind != fb.METHOD or struct.unpack("!HH", payload[:4]) != (class_id, method_id):
            raise AssertionError("expected %d.%d, got type %d %r" % (class_id, method_id, kind, payload[:12]))
        return payload

    def serve(self):
        self.listener.settimeout(30)
        try:
            raw, _ = self.listener.accept()
            raw.settimeout(3)
            self.conn = self.context.wrap_socket(raw, server_side=True)
            self.exactly(8)
            for send, reply in [(fb.START, (10, 11)), (fb.connection_tune(0, 131072, 60), (10, 31))]:
                self.conn.sendall(send)
                self.expect(*reply)
            self.expect(10, 40)
            for send, reply in [(fb.OPEN_OK, (20, 10)), (fb.CHANNEL_OPEN_OK, (60, 10)), (fb.QOS_OK, (60, 20))]:
                self.conn.sendall(send)
                self.expect(*reply)
            self.conn.sendall(fb.CONSUME_OK)
            for tag, body in enumerate(self.bodies, 1):
                self.sent.append(time.monotonic())
                self.conn.sendall(fb.basic_deliver(body, tag))
                # A stalled delivery is acknowledged only after the recv gives up.
                if self.expect(60, 80)[4:] != struct.pack("!QB", tag, 0):
                    raise AssertionError("not the ack of delivery %d" % tag)
                self.acked.append(time.monotonic())
            self.conn.settimeout(15)
            self.expect(10, 50)
            self.conn.sendall(fb.CLOSE_OK)
        except (OSError, EOFError, AssertionError) as e:
            self.errors.append("%s after %d acks" % (e, len(self.acked)))
        finally:
            if hasattr(self, "conn"):
                self.conn.close()
            self.listener.close()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.thread.join(60)


class Deliveries(Certified):
    """Bodies bigger than a TLS record (16 KiB): what OpenSSL holds of a
    delivery, decrypted or read ahead, is read at once, not only when the
    broker's next byte makes the socket readable."""

    def test_each_delivery_is_acknowledged_without_waiting_for_the_broker(self):
        # Each a little over whole records: its last record, small, comes in
        # the same receive as the end of the one before, and OpenSSL holds it
        # whole while the socket has nothing more to show.
        sizes = [16384 + 100, 40 * 1024, 2 * 16384 + 100, 3 * 16384 + 100]
        bodies = [bytes([ord("a") + i]) * size for i, size in enumerate(sizes)]
        with TlsBroker(self.context, bodies) as broker:
            status, out, err = common.run(
                ["-protocol", "amqps", "-host", "localhost", "-port", str(broker.port)], env=self.trust)
        self.assertEqual(broker.errors, [])
        self.assertEqual((status, err), (0, b""))
        self.assertIn(out, fb.outputs_with(bodies))
        # Each ack came as soon as its delivery was printed, far from the
        # 3 s after which the broker gives up waiting.
        self.assertLess(max(a - s for s, a in zip(broker.sent, broker.acked)), 2)


def run_measured(args, env):
    """Runs the program; gives (exit status, stdout, stderr, wall seconds,
    CPU seconds: its own user + system time)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        started = time.monotonic()
        proc = subprocess.Popen([common.BINARY] + args, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                env=dict(os.environ, **env))
        _, status, usage = os.wait4(proc.pid, 0)
        took = time.monotonic() - started
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return proc.returncode, out.read(), err.read(), took, usage.ru_utime + usage.ru_stime

class StepBroker(TlsBroker):
    """A broker under TLS that takes the client from the handshake to its
    qos, one reply at a time, each step's reply sent whole and the client's
    next method awaited; channel.open-ok comes with a reserved field of
    `pad` bytes. Then, while basic.qos waits for its reply, it resets the TCP
    connection (SO_LINGER 0, no close_notify). Records, for each step, how
    long the client took to answer."""

    def __init__(self, context, pad):
        super().__init__(context, [])
        self.pad = pad
        self.answered = []

    def serve(self):
        self.listener.settimeout(30)
        big_open_ok = fb.method(20, 11, struct.pack("!I", self.pad) + b"r" * self.pad, 1)
        steps = [(fb.START, [(10, 11)]), (fb.connection_tune(0, 131072, 60), [(10, 31), (10, 40)]),
                 (fb.OPEN_OK, [(20, 10)]), (big_open_ok, [(60, 10)])]
        try:
            raw, _ = self.listener.accept()
            raw.settimeout(5)
            self.conn = self.context.wrap_socket(raw, server_side=True)
            self.exactly(8)
            for send, replies in steps:
                self.conn.sendall(send)
                sent = time.monotonic()
                for reply in replies:
                    self.expect(*reply)
                self.answered.append(time.monotonic() - sent)
            self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except (OSError, EOFError, AssertionError) as e:
            self.errors.append("%s after %d steps" % (e, len(self.answered)))
        finally:
            if hasattr(self, "conn"):
                self.conn.close()
            self.listener.close()


class RequestWaits(Certified):
    """While a request waits for its reply: the rest of a reply that OpenSSL
    holds is read at once, and a reset ends the run at once, without a spin."""

    def test_a_held_record_is_read_and_a_reset_ends_the_wait(self):
        # channel.open-ok a little over two records: its last record comes in
        # the same receive as the end of the one before, and nothing more
        # comes from the broker until the client's qos.
        with StepBroker(self.context, 2 * 16384 + 100) as broker:
            status, out, err, took, cpu = run_measured(
                ["-protocol", "amqps", "-host", "localhost", "-port", str(broker.port)], self.trust)
        self.assertEqual(broker.errors, [])
        self.assertLess(max(broker.answered), 2)
        self.assertEqual((status, out), (1, common.reading_line()))
        self.assertEqual(common.fatal_message(err),
                         b'basic.qos: Exception (501) Reason: "read tcp localhost:%d: Connection reset by peer"\n'
                         % broker.port)
        # Ended at once, not at a deadline, and slept while it waited.
        self.assertLess(took, 5)
        self.assertLess(cpu, 0.5)


if __name__ == "__main__":
    unittest.main()
