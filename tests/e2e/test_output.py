"""Standard output shared: two runs writing into one pipe keep every body of
up to 4 KiB whole, however slowly the pipe is read."""
import collections
import os
import subprocess
import threading
import time
import unittest

import common
from common import COUNT_LINE, DONE_LINE, reading_line
from fakebroker import (
    FakeBroker, close_exchange, deliveries, send, silence, standard_consume,
    standard_handshake)

COUNT, SIZE = 3000, 2000


def bodies(letter):
    """Bodies of SIZE bytes that tell their writer and number, one line each."""
    return [b"%s%05d" % (letter, i) + letter * (SIZE - 7) + b"\n" for i in range(COUNT)]


class SharedPipe(unittest.TestCase):
    def test_two_writers_keep_bodies_whole(self):
        # Each fake hands its run every body at once, so that the run has many
        # to write together; the pipe is read 64 KiB every 2 ms, so that it is
        # often full and a write takes only part of what it is given.
        expected = {b"a": bodies(b"a"), b"b": bodies(b"b")}
        rd, wr = os.pipe()
        chunks = []

        def drain():
            while True:
                data = os.read(rd, 65536)
                if not data:
                    return
                chunks.append(data)
                time.sleep(0.002)

        reader = threading.Thread(target=drain, daemon=True)
        with FakeBroker([standard_handshake(), standard_consume(), send(deliveries(expected[b"a"])),
                         close_exchange(), silence(20)]) as a, \
                FakeBroker([standard_handshake(), standard_consume(), send(deliveries(expected[b"b"])),
                            close_exchange(), silence(20)]) as b:
            try:
                runs = [subprocess.Popen([common.BINARY, "-host", "127.0.0.1", "-port", str(broker.port)],
                                         stdin=subprocess.DEVNULL, stdout=wr, stderr=subprocess.PIPE)
                        for broker in (a, b)]
            finally:
                os.close(wr)
            reader.start()
            results = [(run.stderr.read(), run.wait(60)) for run in runs]
            for run in runs:
                run.stderr.close()
            reader.join(60)
            os.close(rd)
            for broker in (a, b):
                broker.settle()
                self.assertEqual(broker.errors, [])
        self.assertEqual(results, [(b"", 0), (b"", 0)])
        # Every body and progress line is a line of its own: a torn body shows
        # as lines that are none of them.
        lines = collections.Counter(line + b"\n" for line in b"".join(chunks).split(b"\n")[:-1])
        want = collections.Counter(expected[b"a"] + expected[b"b"])
        want.update({reading_line(): 2, COUNT_LINE: 2, DONE_LINE: 2})
        for what, extra in [("torn or unknown", lines - want), ("missing", want - lines)]:
            if extra:
                self.fail("%d lines %s, such as %r" % (sum(extra.values()), what, next(iter(extra))[:40]))


if __name__ == "__main__":
    unittest.main()
