"""Reading a queue of the real broker: the progress lines, bodies written byte
for byte and acknowledged, queues the broker refuses, draining many messages
over repeated runs, and a reader of standard output that goes away."""
import os
import random
import subprocess
import time
import unittest

import pika

import common
import rabbit
from common import DONE_LINE, head_lines, progress_lines, reading_line

TLS = ["-protocol", "amqps", "-port", str(rabbit.AMQPS_PORT)]
TRANSPORTS = [("plain", []), ("tls", TLS)]


def env():
    return dict(os.environ, SSL_CERT_FILE=rabbit.CA)


def run(args, timeout=60):
    """Runs the program; gives (exit status, stdout, stderr, seconds taken)."""
    started = time.monotonic()
    proc = subprocess.run([common.BINARY] + list(args), stdin=subprocess.DEVNULL,
                          capture_output=True, env=env(), timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr, time.monotonic() - started


class QueueCase(unittest.TestCase):
    def own_queue(self, name):
        """Declares a fresh queue for this test; it is deleted afterwards."""
        rabbit.delete(name)
        rabbit.declare(name, durable=False)
        self.addCleanup(rabbit.delete, name)
        return name

    def bodies_of(self, out, queue):
        """Checks the layout of a run's stdout: the announcement and the count
        line first, then bodies, with the last progress line once somewhere
        between them. Gives (the bodies joined, where the last line stood)."""
        self.assertTrue(out.startswith(head_lines(queue)), out[:200])
        rest = out[len(head_lines(queue)):]
        self.assertEqual(rest.count(DONE_LINE), 1, rest[:200])
        at = rest.index(DONE_LINE)
        return rest[:at] + rest[at + len(DONE_LINE):], at


class Consume(QueueCase):
    def test_empty_queue(self):
        queue = self.own_queue("e2e_consume_empty")
        started = time.monotonic()
        proc = subprocess.Popen([common.BINARY, "-queue", queue], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env())
        try:
            consumer = rabbit.consumer_of(queue)
            channels = [row for row in rabbit.list_channels()
                        if row["pid"] == consumer["channel_pid"]]
        finally:
            out, err = proc.communicate(timeout=60)
        took = time.monotonic() - started
        self.assertEqual((proc.returncode, out, err), (0, progress_lines(queue), b""))
        self.assertTrue(4.5 <= took <= 10, took)
        # What the broker holds of the subscription: tag "#", explicit
        # acknowledgement, 3 messages ahead, on channel 1.
        self.assertEqual(
            (consumer["consumer_tag"], consumer["ack_required"], consumer["prefetch_count"],
             consumer["arguments"]), ("#", True, 3, []))
        self.assertEqual([(c["number"], c["prefetch_count"], c["global_prefetch_count"],
                           c["consumer_count"]) for c in channels], [(1, 3, 0, 1)])

    def test_bodies_written_byte_for_byte(self):
        rng = random.Random(20240611)
        big = rng.randbytes(5 * 1024 * 1024)
        self.assertNotIn(DONE_LINE, big)
        bodies = [bytes(range(256)), b"", b"%s %d %% %v %q\n", b"", b"\x00",
                  big, b"line one\nline two\n", b"\xce\xb2 \xff\xfe"]
        for name, args in TRANSPORTS:
            with self.subTest(name):
                queue = self.own_queue("e2e_consume_bodies_" + name)
                rabbit.publish(queue, bodies)
                status, out, err, _ = run(["-queue", queue] + args)
                self.assertEqual((status, err), (0, b""))
                # The count line shows 0 although the queue held messages.
                got, at = self.bodies_of(out, queue)
                self.assertEqual(len(got), len(b"".join(bodies)))
                self.assertTrue(got == b"".join(bodies), "bodies differ")
                # The last progress line stands between two bodies.
                self.assertIn(got[:at], [b"".join(bodies[:k]) for k in range(len(bodies) + 1)])
                self.assertEqual(rabbit.count(queue), 0)

    def test_queue_the_broker_refuses(self):
        rabbit.delete("nope-xyz")
        # Another connection holds an exclusive queue, and an exclusive
        # consumer on a second one, while the program tries to subscribe.
        other = pika.BlockingConnection(rabbit.params())
        self.addCleanup(other.close)
        ch = other.channel()
        ch.queue_declare("e2e_consume_exclusive", exclusive=True)
        self.own_queue("e2e_consume_taken")
        ch.basic_consume("e2e_consume_taken", lambda *_: None, exclusive=True)
        cases = [
            ("nope-xyz", b"404", b"NOT_FOUND - no queue 'nope-xyz' in vhost '/'"),
            ("e2e_consume_exclusive", b"405",
             b"RESOURCE_LOCKED - cannot obtain exclusive access to locked queue "
             b"'e2e_consume_exclusive' in vhost '/'. It could be originally declared on "
             b"another connection or the exclusive property value does not match that "
             b"of the original declaration."),
            ("e2e_consume_taken", b"403",
             b"ACCESS_REFUSED - queue 'e2e_consume_taken' in vhost '/' in exclusive use"),
        ]
        for queue, code, reason in cases:
            with self.subTest(queue):
                status, out, err, _ = run(["-queue", queue])
                self.assertEqual((status, out), (1, reading_line(queue)))
                self.assertEqual(common.fatal_message(err),
                                 b'basic.consume: Exception (%s) Reason: "%s"\n' % (code, reason))

    def test_queue_names_at_the_edges(self):
        # An empty name reaches the broker unchanged; RabbitMQ reads it as
        # "the queue last declared on this channel", of which there is none.
        status, out, err, _ = run(["-queue="])
        self.assertEqual((status, out), (1, reading_line("")))
        self.assertEqual(common.fatal_message(err),
                         b'basic.consume: Exception (404) Reason: '
                         b'"NOT_FOUND - no previously declared queue"\n')

        # 255 bytes is the longest name an AMQP short string carries.
        longest = "q" * 254 + "z"
        queue = self.own_queue(longest)
        rabbit.publish(queue, [b"at the limit\n"])
        status, out, err, _ = run(["-queue", longest])
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(self.bodies_of(out, longest)[0], b"at the limit\n")
        self.assertEqual(rabbit.count(queue), 0)

        # One byte more does not fit: the program refuses it without sending
        # anything the broker would take for a broken frame.
        too_long = "q" * 255 + "z"
        since = rabbit.log_size()
        status, out, err, _ = run(["-queue", too_long])
        self.assertEqual((status, out), (1, reading_line(too_long)))
        self.assertRegex(common.fatal_message(err), rb"^basic\.consume: [^\n]+\n\Z")
        time.sleep(0.5)
        with open(rabbit.LOG, "rb") as f:
            f.seek(since)
            log = f.read().decode("utf-8", "replace")
        # (The abrupt end after the fatal line may make RabbitMQ log its own
        # channel supervisor's shutdown as an error; that is no frame fault.)
        for fault in ("frame_error", "syntax_error", "command_invalid", "FRAME_ERROR",
                      "SYNTAX_ERROR", "COMMAND_INVALID", "unexpected_frame", "malformed"):
            self.assertNotIn(fault, log)

    def test_draining_many_messages_loses_none(self):
        # 3000 records of 1 KiB, read from the program's stdout at 320 KiB/s:
        # each window ends with messages still on the queue and some on
        # their way, which go back to the queue and come again next run.
        # A body of up to 4 KiB reaches a pipe whole or not at all, even when
        # the program exits in the middle of its write.
        size = 1024
        published = [(b"m%05d:" % i).ljust(size - 1, b"abcdefghij"[i % 10:i % 10 + 1]) + b"\n"
                     for i in range(3000)]
        for name, args in TRANSPORTS:
            with self.subTest(name):
                queue = self.own_queue("e2e_consume_many_" + name)
                rabbit.publish(queue, published)
                printed, runs = [], 0
                while rabbit.count(queue) and runs < 10:
                    status, out, err, _ = rabbit.run_slowly(
                        [common.BINARY, "-queue", queue] + args, env=env(), rate=320 * 1024)
                    runs += 1
                    self.assertEqual((status, err), (0, b""))
                    got, at = self.bodies_of(out, queue)
                    self.assertEqual((len(got) % size, at % size), (0, 0))
                    records = [got[i:i + size] for i in range(0, len(got), size)]
                    if runs == 1:
                        # One consumer and no redelivery yet: publish order.
                        self.assertEqual(records, published[:len(records)])
                        self.assertLess(len(records), len(published))
                    printed += records
                self.assertEqual(rabbit.count(queue), 0, "not drained in %d runs" % runs)
                self.assertGreater(runs, 1)
                self.assertEqual(set(printed), set(published))

    def test_prints_exactly_what_it_removes(self):
        # More 16-byte records than one window drains (at well over the
        # 24,000 a second seen here), read as fast as they come: the window
        # ends with deliveries on their way. Those that come after it are
        # left to the broker unprinted, so every body printed is one the
        # broker removed, and the next run does not print it again.
        published = [b"%015d\n" % i for i in range(300000)]
        for name, args in TRANSPORTS:
            with self.subTest(name):
                queue = self.own_queue("e2e_consume_exact_" + name)
                rabbit.fill(queue, published, timeout=180)
                status, out, err, _ = run(["-queue", queue] + args)
                self.assertEqual((status, err), (0, b""))
                got, at = self.bodies_of(out, queue)
                self.assertEqual((len(got) % 16, at % 16), (0, 0))
                printed = len(got) // 16
                self.assertGreater(rabbit.count(queue), 0, "the window drained the queue")
                self.assertEqual(printed, len(published) - rabbit.count(queue))
                self.assertEqual(got, b"".join(published[:printed]))

    def test_reader_of_stdout_goes_away(self):
        # head takes 100 bytes and leaves: the lines, the small body, and the
        # start of the first big one, whose write then ends the program by
        # SIGPIPE before that message is acknowledged.
        queue = self.own_queue("e2e_consume_sigpipe")
        small = b"small body\n"
        big = [bytes([65 + i]) * (1024 * 1024) for i in range(4)]
        rabbit.publish(queue, [small] + big)
        program = subprocess.Popen([common.BINARY, "-queue", queue], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env())
        reader = subprocess.Popen(["head", "-c", "100"], stdin=program.stdout,
                                  stdout=subprocess.PIPE)
        program.stdout.close()
        shown = reader.communicate(timeout=60)[0]
        err = program.stderr.read()
        program.wait(timeout=60)
        program.stderr.close()
        self.assertEqual((program.returncode, err), (-13, b""))
        head = head_lines(queue)
        stream = [head + DONE_LINE + small + big[0], head + small + DONE_LINE + big[0], head + small + big[0]]
        self.assertIn(shown, [s[:100] for s in stream])
        self.assertIn(rabbit.count(queue), (len(big), len(big) + 1))


if __name__ == "__main__":
    unittest.main()
