"""The broker interrupting the program during its reading window: the queue
deleted (basic.cancel), the connection closed by the broker, the broker
stopped. The program prints nothing about it, waits out the window, exits
with status 0, and loses no message: what it did not acknowledge is back on
the queue."""
import os
import subprocess
import time
import unittest

import common
import rabbit

SIZE = 4096      # a body of up to 4 KiB reaches a pipe whole or not at all
COUNT = 300
RATE = 64 * 1024  # bytes a second taken from the program's stdout: ~16 messages


def record(i):
    return (b"m%05d:" % i).ljust(SIZE - 1, b"x") + b"\n"


PUBLISHED = [record(i) for i in range(COUNT)]


def program_port(proc, timeout=10):
    """The client port of the program's connection, once it stands."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ports = rabbit.local_ports(proc.pid)
        if ports:
            return ports.pop()
        time.sleep(0.02)
    raise AssertionError("the program opened no connection within %s s" % timeout)


def socket_closed_after(proc, started, timeout=15):
    """Seconds from `started` until the program closed its connection's
    socket while still running, or None when it exited first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ports = rabbit.local_ports(proc.pid)
        if proc.poll() is not None:
            return None
        if not ports:
            return time.monotonic() - started
        time.sleep(0.05)
    return None


class Interrupt(unittest.TestCase):
    def setUp(self):
        self.queue = "e2e_interrupt_" + self._testMethodName
        rabbit.delete(self.queue)
        rabbit.declare(self.queue, durable=False)
        self.addCleanup(self.delete_queue)
        rabbit.publish(self.queue, PUBLISHED)

    def delete_queue(self):
        if subprocess.run(["bash", rabbit.SCRIPT, "status"], capture_output=True).returncode == 0:
            rabbit.delete(self.queue)

    def reading(self, during):
        """Runs the program on the test's queue with a slow reader of its
        stdout and `during(proc, started)` beside it. Checks what must hold
        whatever the interruption: status 0, empty stderr, the window waited
        out, and stdout made of the progress lines and whole bodies, in
        publish order. Gives the bodies printed."""
        started = [None]

        def run_beside(proc):
            started[0] = time.monotonic()
            during(proc, started[0])

        status, out, err, took = rabbit.run_slowly(
            [common.BINARY, "-queue", self.queue], rate=RATE, during=run_beside)
        self.assertEqual((status, err), (0, b""))
        self.assertTrue(4.5 <= took <= 15, took)

        head = common.head_lines(self.queue)
        self.assertTrue(out.startswith(head), out[:200])
        rest = out[len(head):]
        self.assertEqual(rest.count(common.DONE_LINE), 1, rest[:200])
        at = rest.index(common.DONE_LINE)
        self.assertEqual(at % SIZE, 0)
        bodies = rest[:at] + rest[at + len(common.DONE_LINE):]
        self.assertEqual(len(bodies) % SIZE, 0)
        printed = [bodies[i:i + SIZE] for i in range(0, len(bodies), SIZE)]
        self.assertEqual(printed, PUBLISHED[:len(printed)])
        # The reader's pace kept messages coming until the interruption.
        self.assertTrue(0 < len(printed) < COUNT, len(printed))
        return printed

    def assertNothingLost(self, printed):
        """Every message is either still on the queue, in publish order, or
        was printed; each one the queue lost was printed first."""
        remaining = rabbit.get_all(self.queue)
        gone = COUNT - len(remaining)
        self.assertEqual(remaining, PUBLISHED[gone:])
        self.assertLessEqual(gone, len(printed))
        # Printed but not acknowledged: the delivery the worker held when the
        # connection ended, and acknowledgements the broker no longer took.
        self.assertLessEqual(len(printed) - gone, 3)

    def test_queue_deleted(self):
        port = [None]
        since = rabbit.log_size()

        def delete(proc, started):
            port[0] = program_port(proc)
            time.sleep(max(0, started + 1.0 - time.monotonic()))
            rabbit.delete(self.queue)

        self.reading(delete)
        # The broker cancelled the subscription; the channel stayed open, the
        # deliveries held were acknowledged on it without complaint, and the
        # connection ended with the usual close exchange.
        log = rabbit.connection_log(port[0], since)
        self.assertEqual([l for l in log if not l.startswith("[info]")], [], log)

    def test_connection_closed_by_broker(self):
        closed = [None]
        since = rabbit.log_size()
        port = [None]

        def close(proc, started):
            # One rabbitmqctl call takes a second or more: start soon.
            port[0] = program_port(proc)
            time.sleep(max(0, started + 0.2 - time.monotonic()))
            rabbit.close_connection_from_port(port[0], "closed by test")
            closed[0] = socket_closed_after(proc, started)

        printed = self.reading(close)
        self.assertIsNotNone(closed[0], "the program kept its socket to the end")
        self.assertLess(closed[0], 4.5)
        self.assertNothingLost(printed)
        # The client answered the broker's connection.close instead of
        # dropping the connection.
        log = rabbit.connection_log(port[0], since)
        self.assertFalse(any("unexpectedly closed" in l for l in log), log)
        self.assertTrue(any("connection_forced" in l for l in log), log)

    def test_broker_stopped(self):
        def restart():
            subprocess.run(["bash", rabbit.SCRIPT, "start"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=180)
        self.addCleanup(restart)
        closed = [None]

        def stop(proc, started):
            # Stopping takes the node a second or two; start at once.
            program_port(proc)
            stopper = subprocess.Popen(["bash", rabbit.SCRIPT, "stop"], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                closed[0] = socket_closed_after(proc, started)
            finally:
                stopper.wait(timeout=120)

        self.reading(stop)
        self.assertIsNotNone(closed[0], "the program kept its socket to the end")
        self.assertLess(closed[0], 4.5)


if __name__ == "__main__":
    unittest.main()
