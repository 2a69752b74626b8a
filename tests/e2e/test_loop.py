"""The one event loop, seen from outside: a reader of standard output that stops
reading does not stop the connection's upkeep; the caller's standard output keeps
its file status flags, whatever kind of file it is; the program runs on one thread
and keeps the CPU set and scheduling policy it was started with."""
import fcntl
import os
import select
import socket
import subprocess
import tempfile
import time
import tty
import unittest

import common
from common import DONE_LINE
from fakebroker import (
    HEARTBEAT, METHOD, FakeBroker, ScenarioCase, await_holding, beat,
    channel_flow, close_exchange, connection_close, deliveries, expect, expect_raw, mark, method,
    outputs_with, play, release_stdout, send, silence, standard_consume, standard_handshake, wait)

BIG = [bytes([65 + n]) * (1 << 20) for n in range(3)]  # each more than a pipe holds
BODIES = [b"first body\n", b"", b"second body\n"]


def heartbeats_between(broker, start, end):
    return [f for f in broker.frames if f.type == HEARTBEAT and start < f.at < end]


class StalledOutput(ScenarioCase):
    WRAP = ()

    @classmethod
    def scenario_stalled(cls):
        # Standard output is not read while 3 MiB of bodies wait to be written.
        # Meanwhile the broker sends heartbeats, channel.flow and finally
        # connection.close: each must be answered while the reader still holds.
        return play(common.BINARY, [
            standard_handshake(tune=(0, 131072, 1)), standard_consume(), beat(0.5),
            await_holding(), send(deliveries(BIG, chunk=131072 - 8)), mark("stalled"), wait(2.5),
            send(channel_flow(False)), expect_raw(method(20, 21, b"\x00", 1)),
            send(connection_close(320, "CONNECTION_FORCED - shutdown")), expect(10, 51),
            mark("answered"), wait(0.5), release_stdout(), silence(20)], hold_after=DONE_LINE,
            wrap=cls.WRAP)

    def test_upkeep_and_replies_go_on_while_output_stalls(self):
        got = self.outcome("stalled")
        broker = got.broker
        self.assertScriptRan(broker)
        released = got.program.read_by(broker.marks["answered"])
        # The reader held: nothing beyond the progress lines and one pipe's worth
        # had been read when the broker's close was answered.
        self.assertLess(released, got.program.pipe_size + 4096)
        self.assertGreaterEqual(len(heartbeats_between(broker, broker.marks["stalled"],
                                                       broker.marks["answered"])), 2)
        # The bodies taken before the close are still printed; those that
        # were still arriving while the first was written are dropped with
        # the connection. No ack was sent.
        self.assertEqual((got.status, got.err), (0, b""))
        self.assertIn(got.out, set().union(*(outputs_with(BIG[:n]) for n in (1, 2, 3))))
        self.assertEqual([f for f in broker.frames if f.type == METHOD and (f.cls, f.mth) == (60, 80)], [])


@unittest.skipUnless(os.geteuid() == 0, "needs root to run the program as another user")
class StalledOutputOfAnotherUser(StalledOutput):
    """The same with a standard output the program cannot reopen: it runs as
    nobody, writing into a pipe that only root may open. The caller's own
    description is then written only as far as it takes bytes without blocking."""
    WRAP = ("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--")


class CallersFile(unittest.TestCase):
    """Bodies reach each kind of standard output whole and in order, and the
    caller's file description keeps the flags it had."""

    def run_with(self, stdout_fd, read_all):
        script = [standard_handshake(), standard_consume(), send(deliveries(BODIES)), close_exchange(),
                  silence(20)]
        with FakeBroker(script) as broker:
            with subprocess.Popen([common.BINARY, "-host", "127.0.0.1", "-port", str(broker.port)],
                                  stdin=subprocess.DEVNULL, stdout=stdout_fd,
                                  stderr=subprocess.PIPE) as proc:
                err = proc.stderr.read()
                status = proc.wait(60)
            broker.settle()
        self.assertEqual(broker.errors, [])
        self.assertEqual((status, err), (0, b""))
        self.assertIn(read_all(), outputs_with(BODIES))

    def test_kinds_of_standard_output(self):
        def drain(fd):
            os.set_blocking(fd, False)
            data = b""
            while select.select([fd], [], [], 0.2)[0]:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:  # a terminal whose other side is closed
                    break
                if not chunk:
                    break
                data += chunk
            return data

        # A terminal's master side cannot be reopened by path (that makes a new
        # terminal pair); its bytes are read on the other side.
        for name, blocking in [("pipe", True), ("pipe", False), ("terminal", True),
                               ("terminal", False), ("master", True), ("master", False),
                               ("socket", True), ("socket", False)]:
            with self.subTest(name, blocking=blocking):
                if name == "pipe":
                    ours, theirs = os.pipe()
                elif name == "terminal":
                    ours, theirs = os.openpty()
                    tty.setraw(theirs)  # bytes as they are, no \r added
                elif name == "master":
                    theirs, ours = os.openpty()
                    tty.setraw(ours)
                else:
                    a, b = socket.socketpair()
                    ours, theirs = a.detach(), b.detach()
                os.set_blocking(theirs, blocking)
                before = fcntl.fcntl(theirs, fcntl.F_GETFL)
                try:
                    self.run_with(theirs, lambda: drain(ours))
                    self.assertEqual(fcntl.fcntl(theirs, fcntl.F_GETFL), before)
                finally:
                    os.close(ours)
                    os.close(theirs)

    def test_regular_file(self):
        with tempfile.TemporaryFile() as f:
            self.run_with(f.fileno(), lambda: (f.seek(0), f.read())[1])


class OneThread(unittest.TestCase):
    def watch(self, preexec=None):
        """Runs the program against a fake broker, the host given by name so that
        it is looked up; gives what /proc shows of it during the window."""
        script = [standard_handshake(), standard_consume(), close_exchange(), silence(20)]
        with FakeBroker(script) as broker:
            with subprocess.Popen([common.BINARY, "-host", "localhost", "-port", str(broker.port)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, preexec_fn=preexec) as proc:
                seen = b""
                while DONE_LINE not in seen:
                    chunk = proc.stdout.read1(4096)
                    if not chunk:
                        break
                    seen += chunk
                time.sleep(0.5)
                shown = (sorted(os.listdir("/proc/%d/task" % proc.pid)),
                         os.sched_getaffinity(proc.pid), os.sched_getscheduler(proc.pid))
                out, err = proc.communicate(timeout=60)
            broker.settle()
        self.assertEqual(broker.errors, [])
        self.assertEqual((proc.returncode, err), (0, b""))
        return shown

    # ThreadSanitizer's runtime keeps a thread of its own in the process.
    THREADS = 2 if os.environ.get("TSAN_OPTIONS") else 1

    def test_one_thread_keeps_the_callers_cpu_set_and_policy(self):
        everywhere = os.sched_getaffinity(0)
        tasks, cpus, policy = self.watch()
        self.assertEqual(len(tasks), self.THREADS, tasks)
        self.assertEqual((cpus, policy), (everywhere, os.SCHED_OTHER))

        one = {max(everywhere)}

        def chosen():
            os.sched_setaffinity(0, one)
            os.sched_setscheduler(0, os.SCHED_BATCH, os.sched_param(0))
        tasks, cpus, policy = self.watch(chosen)
        self.assertEqual(len(tasks), self.THREADS, tasks)
        self.assertEqual((cpus, policy), (one, os.SCHED_BATCH))


if __name__ == "__main__":
    unittest.main()
