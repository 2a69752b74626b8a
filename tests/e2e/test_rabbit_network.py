"""Reading the real broker over a network that is not a perfect loopback: its
stream passed on in 1,400-byte pieces a millisecond apart, as a link with a
1,500-byte MTU spreads a TLS record of 16 KiB over about eleven segments, and
stalled for seconds in the middle of a frame or record. Every body still
arrives whole and in order, and the program sleeps while it waits for the
rest of a record instead of spinning, over TCP and over TLS alike."""
import os
import subprocess
import threading
import time
import unittest

import common
import rabbit
from faultproxy import Fault, FaultProxy, Network, unit_length

SIZE = 64 * 1024
TICK = os.sysconf("SC_CLK_TCK")

TRANSPORTS = {
    "plain": (rabbit.AMQP_PORT, []),
    # The node's certificate names 127.0.0.1 too.
    "tls": (rabbit.AMQPS_PORT, ["-protocol", "amqps"]),
}


def body(i):
    return (b"m%05d:" % i) + bytes((i + j) % 251 for j in range(SIZE - 8)) + b"\n"


def cpu_seconds(pid):
    """User + system time of process `pid` so far, from /proc."""
    with open("/proc/%d/stat" % pid, "rb") as f:
        fields = f.read().rpartition(b")")[2].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime and stime


def boundaries(stream):
    """Offsets where the frames (or TLS records) of a broker's stream start."""
    at, out = 0, []
    while at < len(stream):
        out.append(at)
        n = unit_length(stream[at:at + 8], at == 0)
        if not n:
            break
        at += n
    return out


class SlowNetwork(unittest.TestCase):
    COUNT = 160     # more than 5 s of pieces carry

    def setUp(self):
        self.queue = "e2e_network_" + self._testMethodName
        rabbit.delete(self.queue)
        rabbit.declare(self.queue, durable=False)
        self.addCleanup(rabbit.delete, self.queue)
        self.published = [body(i) for i in range(self.COUNT)]
        rabbit.fill(self.queue, self.published)

    def run_through(self, proxy, transport, during=None):
        """Runs the program on the test's queue through `proxy`, with
        `during(pid)` beside it. Gives (status, stdout, stderr, wall seconds,
        CPU seconds of the program)."""
        args = [common.BINARY, "-queue", self.queue, "-host", "127.0.0.1",
                "-port", str(proxy.port)] + TRANSPORTS[transport][1]
        started = time.monotonic()
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE,
                                env=dict(os.environ, SSL_CERT_FILE=rabbit.CA))
        out, err = [], []
        readers = [threading.Thread(target=lambda f=f, acc=acc: acc.append(f.read()))
                   for f, acc in ((proc.stdout, out), (proc.stderr, err))]
        for r in readers:
            r.start()
        try:
            if during is not None:
                during(proc.pid)
        finally:
            # wait4 rather than Popen.wait: the program's own resource usage.
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
            for r in readers:
                r.join(30)
            proc.stdout.close()
            proc.stderr.close()
        took = time.monotonic() - started
        return (proc.returncode, out[0], err[0], took, usage.ru_utime + usage.ru_stime)

    def printed(self, out):
        """The bodies of a run's stdout, checked whole and in publish order."""
        head = common.head_lines(self.queue)
        self.assertTrue(out.startswith(head), out[:100])
        rest = out[len(head):]
        self.assertEqual(rest.count(common.DONE_LINE), 1)
        at = rest.index(common.DONE_LINE)
        self.assertEqual(at % SIZE, 0, "the last line cut a body")
        bodies = rest[:at] + rest[at + len(common.DONE_LINE):]
        self.assertEqual(len(bodies) % SIZE, 0, "a body cut short")
        n = len(bodies) // SIZE
        self.assertTrue(bodies == b"".join(self.published[:n]), "bodies differ or out of order")
        return n

    def sliced(self, transport):
        # 1,400-byte pieces, 1 ms apart: about 1.2-1.4 MB/s, some 20 bodies a second.
        net = {"s2c": Network(slice=1400, pause=0.001)}
        with FaultProxy(("127.0.0.1", TRANSPORTS[transport][0]), network=net,
                        capture=False) as proxy:
            status, out, err, took, cpu = self.run_through(proxy, transport)
        self.assertEqual((status, err), (0, b""))
        n = self.printed(out)
        self.assertGreater(n, 20)
        self.assertLess(n, self.COUNT)
        self.assertLess(cpu, 0.10 * took, "%.2f s of CPU in a %.2f s run" % (cpu, took))

    def stalled(self, transport):
        # Some 600 kB in, well inside the window, and (checked below) inside a
        # frame or record: the program holds part of one for 3 s.
        at = 600_000 + 1234
        with FaultProxy(("127.0.0.1", TRANSPORTS[transport][0]),
                        [Fault("stall", "s2c", at_byte=at, duration=3.0)]) as proxy:
            samples = {}

            def watch(pid):
                deadline = time.monotonic() + 10
                while not any("stall" in text for _, _, text in proxy.events()):
                    self.assertLess(time.monotonic(), deadline, "the stall never came")
                    time.sleep(0.01)
                # Well inside the stall, clear of its two ends.
                time.sleep(0.1)
                samples["start"] = (time.monotonic(), cpu_seconds(pid))
                time.sleep(2.7)
                samples["end"] = (time.monotonic(), cpu_seconds(pid))

            status, out, err, took, _ = self.run_through(proxy, transport, watch)
            s2c = proxy.connections[0].captured["s2c"]
        self.assertEqual((status, err), (0, b""))
        self.assertTrue(4.5 <= took <= 10, took)
        self.assertNotIn(at, boundaries(s2c), "the stall fell between two units")
        n = self.printed(out)
        # The run went on after the stall: more bodies than came before it.
        self.assertGreater(n * SIZE, at)
        (t0, c0), (t1, c1) = samples["start"], samples["end"]
        self.assertLess(c1 - c0, 0.05 * (t1 - t0),
                        "%.2f s of CPU in %.2f s of stall" % (c1 - c0, t1 - t0))

    def test_sliced_tls(self):
        self.sliced("tls")

    def test_sliced_plain(self):
        self.sliced("plain")

    def test_stall_in_a_record_tls(self):
        self.stalled("tls")

    def test_stall_in_a_frame_plain(self):
        self.stalled("plain")


if __name__ == "__main__":
    unittest.main()
