"""The connection handshake and the closing exchange, against the scripted fake broker."""
import concurrent.futures
import os
import re
import socket
import struct
import time
import unittest

import common
from fakebroker import (
    CLOSE_OK, OPEN_OK, PROTOCOL_HEADER, START, FakeBroker, Fields, answer_close, beat,
    close, close_exchange, connection_close, connection_start, connection_tune, expect,
    expect_header, field, frame, method, play, reset, send, silence, standard_consume,
    standard_handshake, table)

PASSWORD = "s3cr3t-pw"
CREDENTIALS = b'connection.open: Exception (403) Reason: "username or password not allowed"\n'
VHOST = b'connection.open: Exception (403) Reason: "no access to this vhost"\n'
MECHANISM = b'connection.open: Exception (403) Reason: "SASL could not negotiate a shared mechanism"\n'
BROKEN_FRAME = (b'connection.open: Exception (501) Reason: '
                b'"Exception (501) Reason: \\"frame could not be parsed\\""\n')
TRANSPORT = re.compile(rb'connection\.open: Exception \(501\) Reason: "(.+)"\n\Z')
START_OK, TUNE_OK, OPEN = (10, 11, 0), (10, 31, 0), (10, 40, 0)


def until_open(tune=(0, 131072, 60)):
    """The handshake up to the client's connection.open, left unanswered."""
    return [expect_header(), send(START), expect(10, 11), send(connection_tune(*tune)),
            expect(10, 31), expect(10, 40)]


class BrokerCase(unittest.TestCase):
    def talk(self, script, args=("-password", PASSWORD), outcome=None, timeout=90):
        """Runs the program against a fake broker playing `script`, checks the
        `outcome` (see assertOutcome) when given, and gives the exit status, stdout,
        stderr and the broker with its records."""
        with FakeBroker(script) as broker:
            status, out, err = common.run(
                ["-host", "127.0.0.1", "-port", str(broker.port)] + list(args), timeout=timeout)
            broker.settle()
        self.assertNotIn(PASSWORD.encode(), out + err)
        if outcome:
            self.assertOutcome((status, out, err), *outcome)
        return status, out, err, broker

    def assertOutcome(self, got, status, stdout, fatal):
        """Exit status, stdout and stderr exactly; `fatal` is the fatal line's message
        without its date prefix, or None for an empty stderr."""
        got_status, out, err = got[:3]
        shown = common.fatal_message(err) if common.FATAL_PREFIX.match(err) else err
        self.assertEqual((got_status, out, shown), (status, stdout, fatal or b""))

    def assertScriptRan(self, broker):
        self.assertEqual(broker.errors, [])
        self.assertIsNone(broker.parse_error)


class Handshake(BrokerCase):
    def test_header_and_start_ok(self):
        for args, response in [((), b"\0kvol\0kvol"),
                               (("-username", "reader", "-password", PASSWORD),
                                b"\0reader\0" + PASSWORD.encode())]:
            with self.subTest(args=args):
                # The broker closing the socket after start-ok is how it refuses a login.
                got = self.talk([expect_header(), send(START), expect(10, 11), close()], args,
                                (1, b"", CREDENTIALS))
                broker = got[3]
                self.assertScriptRan(broker)
                self.assertEqual(broker.header, PROTOCOL_HEADER)
                self.assertEqual(broker.methods(), [START_OK])
                fields = broker.find(10, 11).fields()
                props = fields.table()
                product = props.pop("product", None)
                self.assertEqual(props, {
                    "version": ("S", b"\xce\xb2"),
                    "capabilities": ("F", {"connection.blocked": ("t", 1),
                                           "consumer_cancel_notify": ("t", 1)})})
                self.assertEqual(product and product[0], "S")
                self.assertRegex(product[1], rb"^[a-z][a-z0-9+.-]*://[^\s/]+\S*$")
                self.assertEqual((fields.shortstr(), fields.longstr(), fields.shortstr()),
                                 (b"PLAIN", response, b"en_US"))
                fields.end()

    def test_tune_ok_and_open(self):
        # broker's (channel-max, frame-max, heartbeat) -> what tune-ok carries
        for tune, agreed in [((0, 131072, 0), (2047, 131072, 10)),
                             ((2047, 0, 60), (2047, 0, 10)),
                             ((0, 131072, 5), (2047, 131072, 5)),
                             ((65535, 4096, 10), (65535, 4096, 10)),
                             ((1, 0xFFFFFFFF, 11), (1, 0xFFFFFFFF, 10))]:
            with self.subTest(tune=tune):
                got = self.talk(until_open(tune) + [close()], outcome=(1, b"", VHOST))
                broker = got[3]
                self.assertScriptRan(broker)
                self.assertEqual(broker.methods(), [START_OK, TUNE_OK, OPEN])
                self.assertEqual(broker.find(10, 31).raw,
                                 method(10, 31, struct.pack("!HIH", *agreed)))
                self.assertEqual(broker.find(10, 40).raw, method(10, 40, b"\x01/" b"\x00" b"\x00"))

    def test_mechanism_not_offered(self):
        for mechanisms in [b"AMQPLAIN EXTERNAL", b"plain EXTERNAL"]:
            with self.subTest(mechanisms=mechanisms):
                got = self.talk([expect_header(), send(connection_start(mechanisms)), silence()],
                                outcome=(1, b"", MECHANISM))
                self.assertScriptRan(got[3])
                self.assertEqual(bytes(got[3].raw), PROTOCOL_HEADER)

    def test_login_refused(self):
        refusal = connection_close(403, "ACCESS_REFUSED - Login was refused using "
                                   "authentication mechanism PLAIN")
        for name, after_start_ok, sent in [
                ("socket closed", [close()], [START_OK]),
                ("reset", [reset()], [START_OK]),
                ("connection.close", [send(refusal), expect(10, 51), silence()],
                 [START_OK, (10, 51, 0)]),
                ("another method", [send(OPEN_OK), silence()], [START_OK])]:
            with self.subTest(name):
                got = self.talk([expect_header(), send(START), expect(10, 11)] + after_start_ok,
                                outcome=(1, b"", CREDENTIALS))
                self.assertScriptRan(got[3])
                self.assertEqual(got[3].methods(), sent)

    def test_vhost_refused(self):
        refusal = connection_close(403, "NOT_ALLOWED - access to vhost '/' refused for user 'kvol'",
                                   10, 40)
        for name, after_open, sent in [
                ("socket closed", [close()], []),
                ("reset", [reset()], []),
                ("connection.close", [send(refusal), expect(10, 51), silence()], [(10, 51, 0)]),
                ("another method", [send(connection_tune(0, 131072, 60)), silence()], [])]:
            with self.subTest(name):
                got = self.talk(until_open() + after_open, outcome=(1, b"", VHOST))
                self.assertScriptRan(got[3])
                self.assertEqual(got[3].methods(), [START_OK, TUNE_OK, OPEN] + sent)

    def test_broker_silent_right_after_open_ok(self):
        # Heartbeats of 1 s agreed, then nothing more from the broker: no
        # channel.open-ok and no heartbeat. Open-ok renewed the read deadline,
        # so the wait for channel.open ends 3 intervals after it.
        got = self.talk(until_open((0, 131072, 1)) + [send(OPEN_OK), expect(20, 10, 1),
                                                      silence(timeout=30)])
        status, out, err, broker = got
        self.assertScriptRan(broker)
        self.assertEqual((status, out), (1, common.reading_line()))
        self.assertEqual(common.fatal_message(err),
                         b'channel.open: Exception (501) Reason: "read tcp 127.0.0.1:%d: i/o timeout"\n'
                         % broker.port)
        ended = broker.client_end_at - broker.began_sending(10, 41)
        self.assertTrue(2.9 <= ended and broker.client_end_at - broker.last_sent_at <= 10, ended)

    def test_broken_reply_instead_of_start(self):
        for name, reply, fatal in [
                ("own protocol header", b"AMQP\x00\x00\x09\x01", BROKEN_FRAME),
                ("http", b"HTTP/1.1 400 Bad Request\r\n\r\n", BROKEN_FRAME),
                ("frame type 4", frame(4, 0, b""), BROKEN_FRAME),
                ("bad frame end", START[:-1] + b"\x00", BROKEN_FRAME),
                ("heartbeat with payload", frame(8, 0, b"\x00"),
                 b'connection.open: Exception (501) Reason: "Heartbeats should not have a payload"\n'),
                ("unknown class", method(99, 10),
                 b'connection.open: Exception (501) Reason: "Bad method frame, unknown class 99"\n'),
                ("unknown method", method(10, 99),
                 b'connection.open: Exception (501) Reason: '
                 b'"Bad method frame, unknown method 99 for class 10"\n')]:
            with self.subTest(name):
                got = self.talk([expect_header(), send(reply), silence()], outcome=(1, b"", fatal))
                self.assertScriptRan(got[3])
                self.assertEqual(bytes(got[3].raw), PROTOCOL_HEADER)

    def test_connection_lost_before_start(self):
        # The reason is the platform's own text for the failed read.
        for name, script in [("closed", [close()]), ("reset", [reset()]),
                             ("start cut short", [send(START[:20]), close()])]:
            with self.subTest(name):
                status, out, err, broker = self.talk([expect_header()] + script)
                self.assertScriptRan(broker)
                self.assertEqual((status, out), (1, b""))
                self.assertRegex(common.fatal_message(err), TRANSPORT)

    def test_close_instead_of_start(self):
        fatal = b'connection.open: Exception (320) Reason: "CONNECTION_FORCED - bye"\n'
        broker = self.talk([expect_header(), send(connection_close(320, "CONNECTION_FORCED - bye")),
                            expect(10, 51), silence()], outcome=(1, b"", fatal))[3]
        self.assertScriptRan(broker)
        self.assertEqual([f.raw for f in broker.frames], [CLOSE_OK])
        self.assertIsNotNone(broker.client_end)
        self.assertGreaterEqual(broker.client_end_at, broker.frames[0].at)

    def test_other_method_instead_of_start(self):
        for reply in [connection_tune(0, 131072, 60), OPEN_OK]:
            with self.subTest(reply=reply):
                got = self.talk([expect_header(), send(reply), silence()], outcome=(
                    1, b"", b'connection.open: Exception (503) Reason: "unexpected command received"\n'))
                self.assertScriptRan(got[3])
                self.assertEqual(bytes(got[3].raw), PROTOCOL_HEADER)

    def test_connection_refused(self):
        with socket.socket() as s:  # a loopback port that nobody listens on
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        status, out, err = common.run(["-host", "127.0.0.1", "-port", str(port),
                                       "-password", PASSWORD])
        self.assertNotIn(PASSWORD.encode(), out + err)
        self.assertEqual((status, out), (1, b""))
        message = common.fatal_message(err)
        self.assertTrue(message.startswith(b"connection.open: "), message)
        self.assertTrue(message.endswith(b"\n") and message.count(b"\n") == 1, message)

    def test_handshake_deadline(self):
        # 30 seconds from the connection, whatever the broker sends meanwhile:
        # nothing at all, or heartbeats every half second after a tune of 1 s,
        # and never open-ok. Side by side here.
        cases = {
            "silent": ([expect_header(), silence(timeout=90)], None),
            "heartbeats, no open-ok": (until_open((0, 131072, 1)) + [beat(0.5), silence(timeout=90)],
                                       VHOST),
        }
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            runs = {name: pool.submit(self.talk, script, timeout=60)
                    for name, (script, _) in cases.items()}
            for name, (_, fatal) in cases.items():
                with self.subTest(name):
                    status, out, err, broker = runs[name].result()
                    self.assertScriptRan(broker)
                    elapsed = broker.client_end_at - broker.accepted_at
                    self.assertTrue(29 <= elapsed <= 45, elapsed)
                    self.assertEqual((status, out), (1, b""))
                    if fatal:
                        self.assertEqual(common.fatal_message(err), fatal)
                        self.assertEqual(broker.methods()[:3], [START_OK, TUNE_OK, OPEN])
                    else:
                        self.assertEqual(bytes(broker.raw), PROTOCOL_HEADER)
                        m = TRANSPORT.match(common.fatal_message(err))
                        self.assertTrue(m and b"time" in m.group(1).lower(), err)


    def test_connect_and_tls_handshake_time_out(self):
        # A listener whose backlog is full drops the program's SYNs, so the
        # connect itself waits; a listener that never answers the ClientHello
        # holds the TLS handshake. Each ends after 30 seconds, side by side here.
        full = socket.socket()
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        fillers = [socket.socket() for _ in range(3)]
        for f in fillers:
            f.setblocking(False)
            f.connect_ex(full.getsockname())
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        cases = [([], full.getsockname()[1], b"dial tcp 127.0.0.1:%d: connect: i/o timeout\n"),
                 (["-protocol", "amqps"], silent.getsockname()[1],
                  b"read tcp 127.0.0.1:%d: i/o timeout\n")]

        def timed(args, port):
            start = time.monotonic()
            got = common.run(args + ["-host", "127.0.0.1", "-port", str(port)], timeout=90)
            return got, time.monotonic() - start

        try:
            with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
                runs = [pool.submit(timed, args, port) for args, port, _ in cases]
                for (args, port, message), run in zip(cases, runs):
                    with self.subTest(args=args):
                        (status, out, err), elapsed = run.result()
                        self.assertEqual((status, out, common.fatal_message(err)),
                                         (1, b"", b"connection.open: " + message % port))
                        self.assertTrue(29 <= elapsed <= 45, elapsed)
        finally:
            for s in fillers + [full, silent]:
                s.close()


class Closing(BrokerCase):
    def test_close_exchange_after_the_window(self):
        broker = self.talk([standard_handshake(), standard_consume(), answer_close(timeout=20),
                            silence(timeout=10)], outcome=(0, common.progress_lines(), None))[3]
        self.assertScriptRan(broker)
        self.assertEqual(broker.methods(), [START_OK, TUNE_OK, OPEN, (20, 10, 1), (60, 10, 1),
                                            (60, 20, 1), (10, 50, 0)])
        closing = broker.find(10, 50)
        self.assertEqual(closing.raw, method(10, 50, struct.pack("!H", 200) + b"\x07kthxbai"
                                             + struct.pack("!HH", 0, 0)))
        # the window starts once the done line is written, after consume-ok is in,
        # so after we began sending it
        self.assertGreaterEqual(closing.at - broker.began_sending(60, 21), 4.95)
        self.assertEqual(broker.client_end, "eof")


class ProcessList(unittest.TestCase):
    def test_password_blanked_in_argv(self):
        # Every form, given four times: each occurrence is blanked, the last
        # one still logs in, and the arguments keep their number and lengths.
        args = ["-password", "first-1", "--password=second-22", "-queue", "q",
                "-password=third-333", "--password", "fourth-4444"]
        seen = {}

        def read_cmdline(broker):
            broker.until(lambda: broker.program.proc is not None, 10, "the program's pid")
            with open("/proc/%d/cmdline" % broker.program.proc.pid, "rb") as f:
                seen["cmdline"] = f.read()

        got = play(common.BINARY, [standard_handshake(), standard_consume(), read_cmdline,
                                   close_exchange()], args)
        self.assertEqual((got.status, got.err), (0, b""))
        self.assertEqual(got.broker.errors, [])
        fields = got.broker.find(10, 11).fields()
        fields.table()
        fields.shortstr()
        self.assertEqual(fields.longstr(), b"\0kvol\0fourth-4444")
        port = str(got.broker.port).encode()
        self.assertEqual(seen["cmdline"].split(b"\0"), [
            os.fsencode(common.BINARY), b"-host", b"127.0.0.1", b"-port", port,
            b"-password", b"xxxxxxx", b"--password=xxxxxxxxx", b"-queue", b"q",
            b"-password=xxxxxxxxx", b"--password", b"xxxxxxxxxxx", b""])


class FakeBrokerSelfTest(unittest.TestCase):
    """The fake broker against a raw socket client, so a fault of the fake is not
    taken for one of the program."""

    def connect(self, broker):
        return socket.create_connection(("127.0.0.1", broker.port), timeout=5)

    def test_parses_frames_split_across_writes(self):
        start_ok = method(10, 11, table(field("k", "S", b"\x00\x00\x00\x01v"),
                                        field("c", "F", table(field("b", "t", b"\x01"))))
                          + b"\x05PLAIN" + b"\x00\x00\x00\x02\x00x" + b"\x05en_US")
        with FakeBroker([expect_header(), send(START), expect(10, 11), silence(5)]) as broker:
            with self.connect(broker) as c:
                for byte in PROTOCOL_HEADER + start_ok + frame(8, 0, b""):
                    c.sendall(bytes([byte]))
                got = b""
                while len(got) < len(START):
                    got += c.recv(4096)
            broker.settle()
        self.assertEqual(got, START)
        f = Fields(START[7:-1])
        self.assertEqual((f.short(), f.short(), f.octet(), f.octet()), (10, 10, 0, 9))
        self.assertEqual(f.table()["capabilities"][1]["consumer_cancel_notify"], ("t", 1))
        self.assertEqual((f.longstr(), f.longstr()), (b"PLAIN AMQPLAIN", b"en_US"))
        f.end()
        self.assertEqual(broker.errors, [])
        self.assertEqual(broker.methods(), [(10, 11, 0), ("heartbeat", 0)])
        fields = broker.find(10, 11).fields()
        self.assertEqual(fields.table(), {"k": ("S", b"v"), "c": ("F", {"b": ("t", 1)})})
        self.assertEqual(broker.client_end, "eof")

    def test_reset_close_and_failed_step(self):
        with FakeBroker([expect_header(), reset()]) as broker:
            with self.connect(broker) as c:
                c.sendall(PROTOCOL_HEADER)
                self.assertRaises(ConnectionResetError, lambda: c.recv(10) or c.recv(10))
        with FakeBroker([expect_header(), expect(10, 11, timeout=0.5)]) as broker:
            with self.connect(broker) as c:
                c.sendall(PROTOCOL_HEADER)
                self.assertEqual(c.recv(10), b"")  # the failed step closes the socket
            broker.settle()
        self.assertEqual(len(broker.errors), 1)
        self.assertIn("method 10.11", broker.errors[0])
        with FakeBroker([expect_header(), silence(5)]) as broker:
            c = self.connect(broker)
            c.sendall(PROTOCOL_HEADER + b"\x01")
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            time.sleep(0.2)
            c.close()
            broker.settle()
        self.assertEqual(broker.client_end, "reset")


if __name__ == "__main__":
    unittest.main()
