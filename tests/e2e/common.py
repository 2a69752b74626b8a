"""What every end-to-end test needs: the binary, a way to run it, and the lines
it prints."""
import os
import re
import subprocess

BINARY = os.environ.get("QUEUE_READER", os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "queue-reader"))


# The progress lines on standard output, in the order they come: the queue's,
# the count line (always 0: the delivery queue holds nothing of its own), and
# the last one, which bodies may come before or after.
def reading_line(queue=b"pelvane_durable"):
    """The first line, for `queue` (text or bytes)."""
    return b"Reading from " + os.fsencode(queue) + b"\n"


COUNT_LINE = b"Read 0 messages\n"
DONE_LINE = b"Done reading messages...\n"


def head_lines(queue=b"pelvane_durable"):
    """The lines before the bodies: the queue's, then the count line."""
    return reading_line(queue) + COUNT_LINE


def progress_lines(queue=b"pelvane_durable"):
    """All three lines, as a run that prints no body writes them."""
    return head_lines(queue) + DONE_LINE


# The fatal line's prefix: local date and time, "YYYY/MM/DD HH:MM:SS ".
FATAL_PREFIX = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def run(args, timeout=60, env=None, argv0=None):
    """Runs the program with `args`; gives (exit status, stdout bytes, stderr bytes)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run([argv0 if argv0 is not None else BINARY] + list(args),
                          executable=BINARY, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout, env=full_env)
    return proc.returncode, proc.stdout, proc.stderr


def fatal_message(stderr):
    """The message of a fatal line, with its date prefix checked and removed."""
    m = FATAL_PREFIX.match(stderr)
    assert m, "no date prefix in %r" % stderr
    return stderr[m.end():]
