"""The channel, the prefetch limit, the subscription, printing and acknowledging,
and the closing exchange, against the scripted fake broker."""
import os
import re
import signal
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import common
from common import COUNT_LINE, DONE_LINE, head_lines, reading_line
from fakebroker import (
    CHANNEL_OPEN_OK, CLOSE_OK, CONSUME_OK, HEARTBEAT_FRAME, PROTOCOL_HEADER, QOS_OK, BODY, HEADER,
    FakeBroker, ScenarioCase, StepFailed, outputs_with,
    await_holding, basic_ack, basic_deliver, channel_close, close, close_exchange,
    connection_close, connection_start, deliveries, expect, expect_acks, field, frame, honour_prefetch, longstr,
    connection_tune, expect_header, mark, method, play, release_stdout, reset, send, shortstr,
    silence, skip_to, standard_consume, standard_handshake, table, wait, wait_until, START)

QUEUE = b"pelvane_durable"
START_OK, TUNE_OK, OPEN = (10, 11, 0), (10, 31, 0), (10, 40, 0)
CHANNEL_OPEN = method(20, 10, shortstr(b""), 1)
QOS = method(60, 10, struct.pack("!IHB", 0, 3, 0), 1)
CLOSING = method(10, 50, struct.pack("!H", 200) + shortstr(b"kthxbai") + struct.pack("!HH", 0, 0))


def only_frames(broker):
    """What the broker received if it was the protocol header and whole frames
    alone: nothing but the frames it parsed."""
    return PROTOCOL_HEADER + b"".join(f.raw for f in broker.frames)


def consume_frame(queue_name):
    # reserved short 0, queue, consumer tag "#", no-local/no-ack/exclusive/no-wait 0, no arguments
    return method(60, 20, struct.pack("!H", 0) + shortstr(queue_name) + shortstr(b"#")
                  + b"\x00" + table(), 1)


# All fourteen basic properties, headers table included, spelled out by hand.
ALL_PROPERTIES = (0xFFFC, b"".join([
    shortstr(b"application/octet-stream"),                 # content-type
    shortstr(b"gzip"),                                     # content-encoding
    table(field("t", "t", b"\x01"), field("b", "b", b"\xff"), field("s", "s", b"\xff\xfe"),
          field("I", "I", struct.pack("!i", -7)), field("l", "l", struct.pack("!q", -1 << 40)),
          field("d", "d", struct.pack("!d", 2.5)), field("D", "D", b"\x02" + struct.pack("!i", 314)),
          field("S", "S", longstr("\u00e9t\u00e9")), field("x", "x", longstr(b"\x00\xff")),
          field("T", "T", struct.pack("!Q", 1700000000)), field("V", "V", b""),
          field("A", "A", longstr(b"I" + struct.pack("!i", 1) + b"S" + longstr(b"two"))),
          field("F", "F", table(field("inner", "S", longstr(b"v"))))),  # headers
    b"\x02",                                               # delivery-mode
    b"\x09",                                               # priority
    shortstr(b"corr-1"),                                   # correlation-id
    shortstr(b"amq.rabbitmq.reply-to"),                    # reply-to
    shortstr(b"60000"),                                    # expiration
    shortstr(b"m-42"),                                     # message-id
    struct.pack("!Q", 1700000000),                         # timestamp
    shortstr(b"kind"),                                     # type
    shortstr(b"kvol"),                                     # user-id
    shortstr(b"publisher"),                                # app-id
    shortstr(b""),                                         # cluster-id
]))

SPLIT = bytes(range(256)) * 3


def split_with_heartbeat(body, tag):
    """A delivery whose body frames have a heartbeat from the broker between them."""
    whole = basic_deliver(body, tag, chunk=len(body) // 2)
    first_body = whole.index(frame(BODY, 1, body[:len(body) // 2]))
    return whole[:first_body] + HEARTBEAT_FRAME + whole[first_body:]


# (delivery-tag, body, the frames that deliver it)
CONTENTS = [
    (1, b"0123456789abcdefghij", basic_deliver(b"0123456789abcdefghij", 1, chunk=7)),
    (2, b"", basic_deliver(b"", 2)),
    (3, b"%s%d%%\n%v %q", basic_deliver(b"%s%d%%\n%v %q", 3)),
    (0x0102030405060708, SPLIT, basic_deliver(SPLIT, 0x0102030405060708, chunk=100)),
    (5, b"\x00\r\n\xff\xfe", basic_deliver(b"\x00\r\n\xff\xfe", 5, properties=ALL_PROPERTIES)),
    (6, b"", basic_deliver(b"", 6, properties=ALL_PROPERTIES)),
    (7, b"\xce\x08" * 50, split_with_heartbeat(b"\xce\x08" * 50, 7)),
    (2 ** 64 - 1, b"last", basic_deliver(b"last", 2 ** 64 - 1, redelivered=True,
                                         exchange=b"amq.direct", routing_key=b"rk")),
]

BIG = [bytes([65 + n]) * (1 << 20) for n in range(3)]   # 1 MiB each, more than a pipe holds
PREFETCHED = [b"<%d>" % n + (b"." * 20000 if n % 50 == 7 else b"") for n in range(300)]


class Consuming(ScenarioCase):
    @staticmethod
    def scenario_contents():
        # One delivery at a time, each ack awaited; close-ok held back for a second.
        script = [standard_handshake(), standard_consume()]
        for tag, _, frames in CONTENTS:
            script += [send(frames), expect_acks([tag])]
        return play(common.BINARY, script + [skip_to(10, 50), wait(1.0), mark("close-ok"),
                                             send(CLOSE_OK), silence(20)])

    def test_requests_acks_and_contents(self):
        got = self.outcome("contents")
        broker = got.broker
        self.assertScriptRan(broker)
        self.assertPrinted(got, [body for _, body, _ in CONTENTS])
        self.assertEqual([f.raw for f in broker.frames[3:]],
                         [CHANNEL_OPEN, QOS, consume_frame(QUEUE)]
                         + [basic_ack(tag) for tag, _, _ in CONTENTS] + [CLOSING])
        self.assertEqual(broker.methods()[:3], [START_OK, TUNE_OK, OPEN])

    def test_closing_exchange_after_the_window(self):
        got = self.outcome("contents")
        broker, program = got.broker, got.program
        self.assertScriptRan(broker)
        closing = broker.find(10, 50)
        self.assertEqual(closing.raw, CLOSING)
        # the window starts once the done line is written, after consume-ok is in,
        # so after we began sending it
        window_from = broker.began_sending(60, 21)
        done_at = program.time_of(DONE_LINE)
        self.assertTrue(4.95 <= closing.at - window_from and closing.at - done_at <= 8,
                        (closing.at - window_from, closing.at - done_at))
        # The client waits for close-ok, then ends the connection and the process.
        self.assertEqual(broker.client_end, "eof")
        self.assertGreaterEqual(broker.client_end_at, broker.marks["close-ok"])
        self.assertGreaterEqual(program.exited_at, broker.marks["close-ok"])
        self.assertEqual(got.status, 0)

    @staticmethod
    def scenario_ack_after_write():
        # Standard output is not read while three 1 MiB bodies arrive, so the first
        # write blocks on the full pipe; then it is read, and each ack is checked
        # against how much of standard output had been taken by then.
        script = [standard_handshake(), standard_consume(), await_holding(),
                  send(deliveries(BIG, chunk=131072 - 8)), wait(1.5), mark("released"),
                  release_stdout(), expect_acks([1, 2, 3], timeout=30), close_exchange(), silence(20)]
        return play(common.BINARY, script, hold_after=DONE_LINE)

    def test_ack_only_after_the_body_is_written(self):
        got = self.outcome("ack_after_write")
        broker, program = got.broker, got.program
        self.assertScriptRan(broker)
        self.assertPrinted(got, BIG)
        acks = [f for f in broker.frames if f.type == 1 and (f.cls, f.mth) == (60, 80)]
        self.assertEqual([f.raw for f in acks], [basic_ack(t) for t in (1, 2, 3)])
        self.assertGreater(acks[0].at, broker.marks["released"])
        # Once a write returns, at most a pipe's worth is unread; one piece read
        # may not be recorded yet.
        slack = program.pipe_size + 2 * 16384
        for n, ack in enumerate(acks, 1):
            written = got.out.index(BIG[0]) + sum(map(len, BIG[:n]))
            self.assertGreaterEqual(program.read_by(ack.at), written - slack, "ack %d" % n)

    LATE = bytes(range(256)) * (8 << 10)  # 2 MiB, far more than the pipe holds

    @staticmethod
    def scenario_body_at_the_close():
        # Standard output is held when a 2 MiB body arrives near the end of the
        # window, so the grace runs out with the body part-way out; it is read
        # again once our close is in, and close-ok comes 3 s later.
        window = lambda broker: broker.began_sending(60, 21)
        script = [standard_handshake(), standard_consume(), await_holding(),
                  wait_until(lambda broker: window(broker) + 4.5),
                  send(basic_deliver(Consuming.LATE, 1, chunk=131072 - 8)), skip_to(10, 50),
                  mark("closed"), release_stdout(), wait(3.0), send(CLOSE_OK), silence(20)]
        return play(common.BINARY, script, hold_after=DONE_LINE)

    def test_body_in_progress_at_the_close_is_cut_short(self):
        """Once our connection.close is out, nothing more of the body in progress
        is written: it is cut short and not acknowledged, so the broker delivers
        it again whole, rather than printing it whole now and again next run."""
        got = self.outcome("body_at_the_close")
        broker = got.broker
        self.assertScriptRan(broker)
        self.assertEqual((got.status, got.err), (0, b""))
        self.assertEqual([f.raw for f in broker.frames[6:] if f.type == 1], [CLOSING])
        head = head_lines() + DONE_LINE
        self.assertTrue(got.out.startswith(head), got.out[:100])
        printed = got.out[len(head):]
        self.assertEqual(printed, self.LATE[:len(printed)])
        self.assertLess(len(printed), len(self.LATE))

    HELD = [bytes([97 + n]) * (200 * 1024) for n in range(3)]  # each more than the pipe holds

    @staticmethod
    def scenario_reader_stalls_before_the_window():
        # Three large bodies are in when consume-ok comes, and standard output
        # is not read after the count line for 3 s: the bodies, taken at once,
        # fill the pipe ahead of the done line.
        script = [standard_handshake(), expect(20, 10, 1), send(CHANNEL_OPEN_OK),
                  expect(60, 10, 1), send(QOS_OK), expect(60, 20, 1),
                  send(deliveries(Consuming.HELD, chunk=131072 - 8)), wait(0.5), send(CONSUME_OK),
                  await_holding(), wait(3.0),
                  mark("released"), release_stdout(), expect_acks([1, 2, 3], timeout=20),
                  close_exchange(), silence(20)]
        return play(common.BINARY, script, hold_after=COUNT_LINE)

    def test_the_window_starts_with_the_done_line(self):
        """A reader that does not read holds the program at a progress line: the
        5-second window starts only once the done line is written."""
        got = self.outcome("reader_stalls_before_the_window")
        broker, program = got.broker, got.program
        self.assertScriptRan(broker)
        self.assertPrinted(got, self.HELD)
        released = broker.marks["released"]
        self.assertGreater(program.time_of(DONE_LINE), released)
        self.assertGreaterEqual(broker.find(10, 50).at - released, 4.95)
        self.assertGreaterEqual(program.exited_at - released, 4.95)

    @staticmethod
    def scenario_prefetch():
        script = [standard_handshake(), standard_consume(), honour_prefetch(PREFETCHED, 3),
                  close_exchange(), silence(20)]
        return play(common.BINARY, script)

    def test_broker_honouring_the_prefetch_limit(self):
        got = self.outcome("prefetch")
        broker = got.broker
        self.assertScriptRan(broker)  # every ack came, for the oldest delivery out, in order
        self.assertPrinted(got, PREFETCHED)
        self.assertEqual(max(broker.outstanding), 3)
        acks = [f.raw for f in broker.frames if f.type == 1 and (f.cls, f.mth) == (60, 80)]
        self.assertEqual(acks, [basic_ack(t) for t in range(1, len(PREFETCHED) + 1)])
        self.assertEqual(broker.methods()[-1], (10, 50, 0))

    SMALL_DISK = [bytes([97 + n]) * 999 + b"\n" for n in range(10)]  # more than 8 KiB

    @staticmethod
    def scenario_stdout_fails():
        """Bodies written to a full device, to a standard output the caller left
        closed, to a file system that fills up during a body, and to a pipe whose
        reader has gone."""
        def refusing(stdout, script):
            with FakeBroker(script + [silence(20)]) as broker:
                argv = [common.BINARY, "-host", "127.0.0.1", "-port", str(broker.port)]
                if stdout == "closed":
                    run = subprocess.run(argv, stderr=subprocess.PIPE, timeout=60,
                                         preexec_fn=lambda: os.close(1))
                else:
                    with open(stdout, "wb") as f:
                        run = subprocess.run(argv, stdout=f, stderr=subprocess.PIPE, timeout=60)
                broker.settle()
            return run, broker

        def small_disk():
            # 8 KiB of tmpfs; the bodies come at once and fill it part-way
            # through one of them.
            with tempfile.TemporaryDirectory() as mnt:
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8k", "tmpfs", mnt], check=True)
                try:
                    path = os.path.join(mnt, "out")
                    run, broker = refusing(path, [standard_handshake(), standard_consume(),
                                                  send(deliveries(Consuming.SMALL_DISK)),
                                                  close_exchange()])
                    with open(path, "rb") as f:
                        return run, broker, f.read()
                finally:
                    subprocess.run(["umount", mnt], check=True)

        def gone():
            reader_gone = threading.Event()
            with FakeBroker([standard_handshake(), standard_consume(),
                             lambda broker: reader_gone.wait(20), send(deliveries([b"a"])),
                             silence(20)]) as broker:
                with subprocess.Popen([common.BINARY, "-host", "127.0.0.1", "-port", str(broker.port)],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
                    lines = [proc.stdout.readline() for _ in range(3)]
                    proc.stdout.close()
                    reader_gone.set()
                    err = proc.stderr.read()
                    proc.wait(60)
                broker.settle()
            return proc.returncode, lines, err, broker

        # The first line fails already: the run closes before asking for a channel.
        at_once = [standard_handshake(), expect(10, 50), send(CLOSE_OK)]
        return ({"/dev/full": refusing("/dev/full", at_once), "closed": refusing("closed", at_once)},
                small_disk() if os.geteuid() == 0 else None, gone())

    def assertFailedWrite(self, run, text):
        """Exit status 1 and the one fatal line naming standard output."""
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(common.fatal_message(run.stderr), b"write /dev/stdout: " + text + b"\n")

    def test_failed_write_ends_the_run(self):
        refused, small_disk, (status, lines, err, gone_broker) = self.outcome("stdout_fails")
        # A standard output that refuses the first line: the connection is
        # closed in order, the fatal line follows, nothing else reaches the broker.
        for stdout, text in [("/dev/full", b"No space left on device"), ("closed", b"Bad file descriptor")]:
            run, broker = refused[stdout]
            with self.subTest(stdout=stdout):
                self.assertScriptRan(broker)
                self.assertEqual(bytes(broker.raw), only_frames(broker))
                self.assertFailedWrite(run, text)
                self.assertEqual([f.raw for f in broker.frames[3:]], [CLOSING])
        # A reader that has gone ends the process by the broken-pipe signal, unacked.
        self.assertEqual(gone_broker.errors, [])
        self.assertEqual(lines[2], DONE_LINE)
        self.assertEqual((status, err), (-signal.SIGPIPE, b""))
        self.assertEqual([f.raw for f in gone_broker.frames[6:]], [])

    def test_disk_filling_up(self):
        # Every body written whole is acknowledged, in order, then the
        # connection is closed; the torn body and those after it are not, so
        # the broker keeps them.
        small_disk = self.outcome("stdout_fails")[1]
        if small_disk is None:
            self.skipTest("needs root to mount a tmpfs")
        run, broker, written = small_disk
        self.assertScriptRan(broker)
        self.assertFailedWrite(run, b"No space left on device")
        head = head_lines()
        self.assertTrue(written.startswith(head), written[:100])
        bodies = written[len(head):].replace(DONE_LINE, b"", 1)
        whole = len(bodies) // 1000
        self.assertEqual(bodies, b"".join(self.SMALL_DISK)[:len(bodies)])
        self.assertGreater(whole, 0)
        self.assertLess(whole, len(self.SMALL_DISK))
        self.assertEqual([f.raw for f in broker.frames[6:]],
                         [basic_ack(tag) for tag in range(1, whole + 1)] + [CLOSING])


HUGE_HEADER = struct.pack("!BHI", BODY, 1, 0xFFFFFFF0)   # a body frame declaring almost 4 GiB
FLOOD = 128 << 20


def flood(total=FLOOD):
    """HUGE_HEADER, then as much of its payload as the client takes, up to `total`
    bytes; records in `broker.flooded` how much went out."""
    def step(broker):
        broker.flooded, chunk = 0, b"x" * (1 << 20)
        try:
            broker.send(HUGE_HEADER)
            while broker.flooded < total:
                broker.send(chunk)
                broker.flooded += len(chunk)
        except StepFailed:
            pass  # the client has gone, as it should
    return step


def peak_kib(proc):
    """The most memory `proc` held, in KiB, polled until it exits. VmHWM starts
    afresh at exec, unlike the rusage of a child forked from this process."""
    peak = 0
    while proc.poll() is None:
        try:
            with open("/proc/%d/status" % proc.pid) as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.01)
    return peak


def measured(script):
    """Runs the program against a fake broker playing `script`; gives (exit status,
    stdout, stderr, the most memory it held in KiB, the broker)."""
    with FakeBroker(script) as broker, tempfile.TemporaryFile() as out, \
            tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([common.BINARY, "-host", "127.0.0.1", "-port", str(broker.port)],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        kib = peak_kib(proc)
        broker.settle()
        out.seek(0)
        err.seek(0)
        return proc.returncode, out.read(), err.read(), kib, broker


class FrameSizes(ScenarioCase):
    """A frame larger than the frame-max ends the connection at its header, whatever
    it declares; with no frame-max a large frame is no fault."""

    SMALL_KIB = 32 << 10  # far below the flood

    @staticmethod
    def scenario_huge_in_window():
        return measured([standard_handshake(), standard_consume(), send(deliveries([b"a"])),
                         expect_acks([1]), mark("flood"), flood(), silence(20)])

    @staticmethod
    def scenario_huge_before_tune():
        return measured([expect_header(), flood(), silence(20)])

    @staticmethod
    def scenario_huge_after_tune():
        return measured([expect_header(), send(START), expect(10, 11),
                         send(connection_tune(0, 131072, 60)), expect(10, 31), expect(10, 40),
                         mark("flood"), flood(), silence(20)])

    @staticmethod
    def scenario_no_limit():
        body = bytes(range(256)) * (1 << 14)  # 4 MiB, in one frame
        return body, play(common.BINARY, [standard_handshake(tune=(0, 0, 60)), standard_consume(),
                                          send(basic_deliver(body, 1)), expect_acks([1], timeout=30),
                                          close_exchange(), silence(20)])

    VOIDS = 4 << 20

    @staticmethod
    def scenario_void_header():
        # No frame-max, and a 4 MiB content header whose headers table holds one
        # array of one-byte void values.
        voids = table(field("a", "A", longstr(b"V" * FrameSizes.VOIDS)))
        return measured([standard_handshake(tune=(0, 0, 60)), standard_consume(),
                         send(basic_deliver(b"a", 1, properties=(0x2000, voids))),
                         expect_acks([1], timeout=30), close_exchange(), silence(20)])

    @staticmethod
    def scenario_huge_declared_body():
        over = (512 << 20) + 1  # more than RabbitMQ delivers at most
        deliver_only = basic_deliver(b"", 2)[:-len(frame(HEADER, 1, struct.pack("!HHQH", 60, 0, 0, 0)))]
        return measured([standard_handshake(tune=(0, 0, 60)), standard_consume(),
                         send(deliveries([b"a"])), expect_acks([1]), mark("declared"),
                         send(deliver_only + frame(HEADER, 1, struct.pack("!HHQH", 60, 0, over, 0))
                              + frame(BODY, 1, b"x" * 1000)),
                         silence(20)])

    def test_memory_follows_what_the_broker_sent(self):
        """A header's properties cost about the header's size, not a value object
        per byte; a body declared over 512 MiB ends the connection at its header,
        as a frame over the frame-max does."""
        status, out, err, kib, broker = self.outcome("void_header")
        self.assertEqual(broker.errors, [])
        self.assertEqual((status, err), (0, b""))
        self.assertIn(out, outputs_with([b"a"]))
        # A sanitizer's shadow memory and quarantine swell the figure several
        # times over: the bound holds for the build that ships.
        if not os.environ.get("QR_SANITIZE"):
            self.assertLess(kib, 8 * (self.VOIDS >> 10), kib)  # it was 42 times the header
        status, out, err, _, broker = self.outcome("huge_declared_body")
        self.assertEqual(broker.errors, [])
        self.assertEqual((status, err), (0, b""))
        self.assertIn(out, outputs_with([b"a"]))
        self.assertEqual(broker.client_frames(after=broker.marks["declared"]), [])  # no close
        self.assertEqual(broker.client_end, "eof")

    STARTED_AGAIN = 16 << 20

    @staticmethod
    def scenario_start_again():
        # No frame-max, and after the subscription connection.start again, its
        # server-properties a 16 MiB table: one array of one-byte void values.
        voids = table(field("a", "A", longstr(b"V" * FrameSizes.STARTED_AGAIN)))
        return measured([standard_handshake(tune=(0, 0, 60)), standard_consume(), mark("again"),
                         send(connection_start(server_properties=voids)), close_exchange(),
                         silence(20)])

    def test_a_method_not_acted_on_is_checked_not_built(self):
        """A method that the client drops costs about its frame's size: its fields
        are checked, and nothing is built of them."""
        status, out, err, kib, broker = self.outcome("start_again")
        self.assertEqual(broker.errors, [])
        self.assertEqual((status, err), (0, b""))
        self.assertIn(out, outputs_with([]))
        self.assertEqual([f.raw for f in broker.client_frames(after=broker.marks["again"])],
                         [CLOSING])
        if not os.environ.get("QR_SANITIZE"):
            self.assertLess(kib, 4 * (self.STARTED_AGAIN >> 10), kib)

    def assertRefusedAtTheHeader(self, broker, kib):
        self.assertLess(broker.flooded, 16 << 20)
        self.assertLess(kib, self.SMALL_KIB)
        self.assertEqual(broker.client_end, "eof")

    def test_during_the_window_the_connection_ends_and_the_window_runs_out(self):
        status, out, err, kib, broker = self.outcome("huge_in_window")
        self.assertEqual(broker.errors, [])
        self.assertEqual((status, err), (0, b""))
        self.assertIn(out, outputs_with([b"a"]))
        self.assertRefusedAtTheHeader(broker, kib)
        self.assertEqual(broker.client_frames(after=broker.marks["flood"]), [])  # no close

    def test_during_the_handshake_the_fatal_line_of_its_step(self):
        broken = (b'connection.open: Exception (501) Reason: '
                  b'"Exception (501) Reason: \\"frame could not be parsed\\""\n')
        vhost = b'connection.open: Exception (403) Reason: "no access to this vhost"\n'
        for name, fatal_text, sent in [("huge_before_tune", broken, []),
                                       ("huge_after_tune", vhost, [START_OK, TUNE_OK, OPEN])]:
            with self.subTest(name):
                status, out, err, kib, broker = self.outcome(name)
                self.assertEqual(broker.errors, [])
                self.assertEqual((status, out), (1, b""))
                self.assertEqual(common.fatal_message(err), fatal_text)
                self.assertRefusedAtTheHeader(broker, kib)
                self.assertEqual(broker.methods(), sent)

    def test_no_frame_max_takes_a_large_frame(self):
        body, got = self.outcome("no_limit")
        self.assertScriptRan(got.broker)
        self.assertPrinted(got, [body])
        self.assertEqual(got.broker.find(10, 31).raw, method(10, 31, struct.pack("!HIH", 2047, 0, 10)))


def fatal(prefix, text):
    return prefix + b": " + text + b"\n"


class Refusals(unittest.TestCase):
    """Each of the three requests refused: its fatal line, exit 1, no closing step."""

    REQUESTS = [  # name, the script up to the request, the client's frames up to it
        (b"channel.open", [expect(20, 10, 1)], [CHANNEL_OPEN]),
        (b"basic.qos", [expect(20, 10, 1), send(CHANNEL_OPEN_OK), expect(60, 10, 1)],
         [CHANNEL_OPEN, QOS]),
        (b"basic.consume", [expect(20, 10, 1), send(CHANNEL_OPEN_OK), expect(60, 10, 1),
                            send(QOS_OK), expect(60, 20, 1)],
         [CHANNEL_OPEN, QOS, consume_frame(QUEUE)]),
    ]
    # A method of the wrong kind for each request.
    WRONG = {b"channel.open": QOS_OK, b"basic.qos": CHANNEL_OPEN_OK, b"basic.consume": QOS_OK}

    def refuse(self, request, reply, fatal_text, answer):
        """`reply` from the broker to `request`; the fatal line's text (a bytes or a
        compiled pattern) and the client's answer to the refusal (None for none)."""
        script, sent = next((s, f) for name, s, f in self.REQUESTS if name == request)
        with self.subTest(request=request, reply=reply):
            with FakeBroker([standard_handshake()] + script + reply) as broker:
                status, out, err = common.run(["-host", "127.0.0.1", "-port", str(broker.port)])
                broker.settle()
            self.assertEqual(broker.errors, [])
            self.assertEqual((status, out), (1, reading_line()))
            message = common.fatal_message(err)
            if isinstance(fatal_text, bytes):
                self.assertEqual(message, fatal(request, fatal_text))
            else:
                self.assertRegex(message, fatal_text)
            self.assertEqual([f.raw for f in broker.frames[3:]], sent + ([answer] if answer else []))
            self.assertIsNone(broker.parse_error)

    def test_channel_close(self):
        for request, _, _ in self.REQUESTS:
            self.refuse(request, [send(channel_close(406, "PRECONDITION_FAILED - x", 20, 10)), silence(20)],
                        b'Exception (406) Reason: "PRECONDITION_FAILED - x"', method(20, 41, b"", 1))

    def test_connection_close(self):
        for request, _, _ in self.REQUESTS:
            self.refuse(request, [send(connection_close(320, "CONNECTION_FORCED - \"y\"")), silence(20)],
                        b'Exception (320) Reason: "CONNECTION_FORCED - \\"y\\""', CLOSE_OK)

    def test_another_method(self):
        for request, _, _ in self.REQUESTS:
            self.refuse(request, [send(self.WRONG[request]), silence(20)],
                        b'Exception (503) Reason: "unexpected command received"', None)

    def test_connection_lost(self):
        for request, _, _ in self.REQUESTS:
            for end in (close(), reset()):
                self.refuse(request, [end],
                            re.compile(re.escape(request) + rb': Exception \(501\) Reason: ".+"\n\Z'),
                            None)


class ClosedStandardError(unittest.TestCase):
    def test_fatal_line_lost_exit_status_kept(self):
        # With standard error closed by the caller the fatal line
        # has nowhere to go, but it must not land on the broker's socket.
        with FakeBroker([standard_handshake(), expect(20, 10, 1),
                         send(channel_close(406, "PRECONDITION_FAILED - x", 20, 10)),
                         expect(20, 41, 1), silence(20)]) as broker:
            proc = subprocess.run([common.BINARY, "-host", "127.0.0.1", "-port", str(broker.port)],
                                  stdout=subprocess.PIPE, timeout=60,
                                  preexec_fn=lambda: os.close(2))
            broker.settle()
        self.assertEqual(broker.errors, [])
        self.assertEqual(bytes(broker.raw), only_frames(broker))
        self.assertEqual((proc.returncode, proc.stdout), (1, reading_line()))
        self.assertEqual([f.raw for f in broker.frames[3:]], [CHANNEL_OPEN, method(20, 41, b"", 1)])
        self.assertEqual(broker.client_end, "eof")


class QueueNames(unittest.TestCase):
    def test_sent_unchanged(self):
        refusal = channel_close(404, "NOT_FOUND - no queue", 60, 20)
        for name in [b"", b"orders %d %s/\xff\xc3\xa9", b"q" * 255]:
            with self.subTest(name=name):
                with FakeBroker([standard_handshake(), expect(20, 10, 1), send(CHANNEL_OPEN_OK),
                                 expect(60, 10, 1), send(QOS_OK), expect(60, 20, 1),
                                 send(refusal), expect(20, 41, 1), silence(20)]) as broker:
                    status, out, err = common.run(["-host", "127.0.0.1", "-port", str(broker.port),
                                                   b"-queue", name])
                    broker.settle()
                self.assertEqual(broker.errors, [])
                self.assertEqual((status, out), (1, reading_line(name)))
                self.assertEqual(common.fatal_message(err),
                                 b'basic.consume: Exception (404) Reason: "NOT_FOUND - no queue"\n')
                self.assertEqual(broker.find(60, 20, 1).raw, consume_frame(name))

    def test_too_long_for_a_short_string(self):
        name = b"q" * 256
        with FakeBroker([standard_handshake(), expect(20, 10, 1), send(CHANNEL_OPEN_OK),
                         expect(60, 10, 1), send(QOS_OK), silence(20)]) as broker:
            status, out, err = common.run(["-host", "127.0.0.1", "-port", str(broker.port),
                                           "-queue", name])
            broker.settle()
        self.assertEqual(broker.errors, [])
        self.assertEqual((status, out), (1, reading_line(name)))
        self.assertRegex(common.fatal_message(err), rb"^basic\.consume: [^\n]*\b256\b[^\n]*\n\Z")
        self.assertEqual([f.raw for f in broker.frames[3:]], [CHANNEL_OPEN, QOS])
        self.assertIsNone(broker.parse_error)


if __name__ == "__main__":
    unittest.main()
