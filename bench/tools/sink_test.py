#!/usr/bin/python3
"""Checks that tools/sink counts whole bodies exactly: 16 B, 4 KiB and 1 MiB
bodies, progress lines between bodies and inside a long one, a last body cut
short, and streams that are not whole bodies. The stream reaches the sink
through a pipe in pieces of awkward sizes, so lines and bodies are split
across reads.

    bench/tools/sink_test.py        (builds bench/bin/sink if missing or stale)
"""
import os
import random
import subprocess
import sys
import unittest

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, BENCH)
import run as bench  # noqa: E402

QUEUE = "bench_16"
LINES = bench.progress_lines(QUEUE)  # marker first
READING, MARKER, DONE = LINES[1], LINES[0], LINES[2]


def body(size):
    return bytes(ord("a") + i % 26 for i in range(size))


def sink(stream, size, lines=LINES, seed=1):
    """Feeds STREAM to the sink in random pieces; gives its report as a dict."""
    proc = subprocess.Popen([os.path.join(bench.BIN, "sink"), str(size), *lines], stdin=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    rng = random.Random(seed)
    at = 0
    while at < len(stream):
        step = rng.choice([1, 7, 4095, 4097, 65537, 300000])
        proc.stdin.write(stream[at:at + step])
        proc.stdin.flush()
        at += step
    proc.stdin.close()
    report = dict(kv.split("=") for kv in proc.stderr.read().decode().split())
    proc.wait()
    return {k: int(v) for k, v in report.items()}


def reader_stream(size, count, done_after, partial=0):
    """queue-reader's output: two lines, COUNT bodies, the last line after
    DONE_AFTER bodies and PARTIAL bytes into the next one (inside it)."""
    b = body(size)
    out = [READING.encode(), MARKER.encode()]
    for k in range(count):
        if k == done_after:
            out.append(b[:partial] + DONE.encode() + b[partial:])
        else:
            out.append(b)
    if done_after >= count:
        out.append(DONE.encode())
    return b"".join(out)


class SinkCounts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        bench.prepare(type("Args", (), {"consumers": [], "reader": None})())

    def test_whole_bodies_with_lines_anywhere(self):
        # size, bodies, where the last line lands (body index, bytes into it)
        cases = [(16, 1000, 997, 0), (16, 1000, 1000, 0), (16, 5, 2, 9),
                 (4096, 300, 298, 0), (4096, 300, 150, 4095), (4096, 1, 0, 1),
                 (1 << 20, 6, 3, 65536), (1 << 20, 6, 6, 0), (1 << 20, 3, 1, (1 << 20) - 1)]
        for size, count, done_after, into in cases:
            with self.subTest(size=size, count=count, done_after=done_after, into=into):
                r = sink(reader_stream(size, count, done_after, into), size)
                self.assertEqual((r["bodies"], r["partial"], r["lines"], r["stray"], r["cut"]),
                                 (count, 0, 3, 0, 0))
                self.assertEqual(r["body_bytes"], count * size)
                self.assertGreater(r["marker_ns"], 0)

    def test_a_last_body_cut_short_is_not_counted(self):
        for size, count, cut in [(16, 10, 15), (4096, 10, 1), (4096, 10, 2000), (1 << 20, 4, 700000)]:
            with self.subTest(size=size, cut=cut):
                stream = reader_stream(size, count, count) + body(size)[:cut]
                r = sink(stream, size)
                self.assertEqual((r["bodies"], r["partial"], r["stray"], r["cut"]), (count, cut, 0, 0))

    def test_peers_without_lines(self):
        r = sink(body(4096) * 50, 4096, lines=[""])
        self.assertEqual((r["bodies"], r["lines"], r["stray"], r["marker_ns"]), (50, 0, 0, 0))

    def test_streams_that_are_not_whole_bodies_are_flagged(self):
        b = body(4096)
        cases = [
            ("a body cut short before another", b + b[:100] + b + b, 3),
            ("a line of another text", b + b"Reading from elsewhere\n" + b, 2),
            ("a foreign byte inside a body", b[:10] + b"#" + b[11:] + b, 1),
        ]
        for what, stream, bodies in cases:
            with self.subTest(what):
                r = sink(stream, 4096)
                self.assertEqual(r["bodies"], bodies)
                self.assertGreater(r["cut"] + r["stray"], 0)

    def test_size_zero_counts_bytes_only(self):
        r = sink(b"xyz" * 1000, 0, lines=[""])
        self.assertEqual((r["bytes"], r["bodies"]), (3000, 0))


if __name__ == "__main__":
    unittest.main()
