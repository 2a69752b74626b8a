"""A standard output that refuses a write, against the real broker: the run ends
with status 1 and its fatal line, and the queue keeps every message whose body
was not written whole."""
import os
import subprocess
import tempfile
import unittest

import common
import rabbit

QUEUE = "e2e_output_refused"
BODIES = [bytes([97 + n]) * 999 + b"\n" for n in range(10)]  # more than 8 KiB


class RefusedOutput(unittest.TestCase):
    def setUp(self):
        rabbit.delete(QUEUE)
        rabbit.declare(QUEUE, durable=False)
        self.addCleanup(rabbit.delete, QUEUE)
        rabbit.publish(QUEUE, BODIES)

    def run_into(self, path):
        """Runs the program with standard output written to `path`; checks the
        exit status and fatal line."""
        with open(path, "wb") as f:
            run = subprocess.run([common.BINARY, "-queue", QUEUE], stdin=subprocess.DEVNULL,
                                 stdout=f, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(common.fatal_message(run.stderr),
                         b"write /dev/stdout: No space left on device\n")

    def test_full_device_takes_nothing(self):
        self.run_into("/dev/full")
        self.assertEqual(rabbit.count(QUEUE), len(BODIES))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to mount a tmpfs")
    def test_disk_filling_up_keeps_what_was_not_written_whole(self):
        with tempfile.TemporaryDirectory() as mnt:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8k", "tmpfs", mnt], check=True)
            try:
                self.run_into(os.path.join(mnt, "out"))
                with open(os.path.join(mnt, "out"), "rb") as f:
                    written = f.read()
            finally:
                subprocess.run(["umount", mnt], check=True)
        head = common.head_lines(QUEUE)
        self.assertTrue(written.startswith(head), written[:100])
        bodies = written[len(head):].replace(common.DONE_LINE, b"", 1)
        self.assertEqual(bodies, b"".join(BODIES)[:len(bodies)])
        whole = len(bodies) // len(BODIES[0])
        self.assertTrue(0 < whole < len(BODIES), whole)
        self.assertEqual(rabbit.count(QUEUE), len(BODIES) - whole)


if __name__ == "__main__":
    unittest.main()
