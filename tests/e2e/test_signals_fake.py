"""Signals as the program promises them, whatever the caller left it: an
interrupt or hang-up signal that the caller ignored stays ignored; a
termination signal ends the run at once even where the caller ignored it; and
none of the four stays blocked by the signal mask the program inherits, so that
each still ends it (the broken-pipe signal through a reader of standard output
that has gone). A reader of standard output or standard error that has gone
ends the run by the broken-pipe signal whatever kind of file it read, a Unix
socket of records (seqpacket) included, where the kernel sends no signal of
its own. Against a fake broker; the runs go side by side."""
import concurrent.futures
import os
import signal
import socket
import subprocess
import time
import unittest

import common
import fakebroker
from common import DONE_LINE, progress_lines
from fakebroker import FakeBroker, ScenarioCase


# Each row: the signal, what the caller did with it (ignored or blocked), and
# how the run ends: by that signal, or normally (0) after the window.
CASES = [
    (signal.SIGTERM, "ignored", -signal.SIGTERM),
    (signal.SIGINT, "ignored", 0),
    (signal.SIGHUP, "ignored", 0),
    (signal.SIGTERM, "blocked", -signal.SIGTERM),
    (signal.SIGINT, "blocked", -signal.SIGINT),
    (signal.SIGHUP, "blocked", -signal.SIGHUP),
    (signal.SIGPIPE, "blocked", -signal.SIGPIPE),
    (signal.SIGPIPE, "ignored", -signal.SIGPIPE),
    (signal.SIGPIPE, "seqpacket", -signal.SIGPIPE),
]


def gone_reader(how):
    """The writing end of standard output whose reader has gone: a pipe, or a
    Unix seqpacket socket."""
    if how == "seqpacket":
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        ours.close()
        return theirs.detach()
    r, w = os.pipe()
    os.close(r)
    return w


def name(signum, how):
    return "%s_%s" % (signal.Signals(signum).name, how)


def run(signum, how):
    """Runs the program with `signum` ignored or blocked from the start. The
    signal is sent once the window has begun; SIGPIPE comes from standard output,
    whose reader has gone before the program starts."""
    def inherit():
        if how == "ignored":
            signal.signal(signum, signal.SIG_IGN)
        elif how == "blocked":
            signal.pthread_sigmask(signal.SIG_BLOCK, [signum])

    script = [fakebroker.standard_handshake(), fakebroker.standard_consume(), fakebroker.answer_close()]
    with FakeBroker(script) as broker:
        argv = [common.BINARY, "-host", "127.0.0.1", "-port", str(broker.port)]
        gone = signum == signal.SIGPIPE
        if gone:
            w = gone_reader(how)
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=w if gone else subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=inherit)
        seen, sent_at = b"", None
        if gone:
            os.close(w)
        else:
            while DONE_LINE not in seen:
                data = os.read(proc.stdout.fileno(), 4096)
                if not data:
                    break
                seen += data
            sent_at = time.monotonic()
            proc.send_signal(signum)
        out, err = proc.communicate(timeout=60)
        ended_at = time.monotonic()
        broker.settle()
    return {"status": proc.returncode, "out": seen + (out or b""), "err": err,
            "after_signal": ended_at - sent_at if sent_at else None, "broker": broker}


class Signals(ScenarioCase):
    @classmethod
    def setUpClass(cls):
        # One run a row, all at once.
        cls._pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(CASES))
        cls._futures = {name(signum, how): cls._pool.submit(run, signum, how) for signum, how, _ in CASES}

    def test_each_case(self):
        for signum, how, status in CASES:
            with self.subTest(name(signum, how)):
                got = self.outcome(name(signum, how))
                self.assertEqual((got["status"], got["err"]), (status, b""))
                if signum == signal.SIGPIPE:
                    self.assertEqual(got["out"], b"")
                elif status == 0:
                    self.assertEqual(got["out"], progress_lines())
                    self.assertScriptRan(got["broker"])
                else:
                    # At once: long before the window's end, and without the closing step.
                    self.assertEqual(got["out"], progress_lines())
                    self.assertLess(got["after_signal"], 3)
                    self.assertIsNone(got["broker"].find(10, 50))

    def test_a_fatal_line_to_a_reader_gone(self):
        # Nothing listens on the port: the fatal line goes to standard error,
        # whose reader has gone.
        with FakeBroker([]) as closed:
            port = closed.port
        for how in ("pipe", "seqpacket"):
            with self.subTest(how):
                w = gone_reader(how)
                try:
                    proc = subprocess.run([common.BINARY, "-host", "127.0.0.1", "-port", str(port)],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=w,
                                          timeout=60)
                finally:
                    os.close(w)
                self.assertEqual(proc.returncode, -signal.SIGPIPE)


if __name__ == "__main__":
    unittest.main()
