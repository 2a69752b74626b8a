"""What every end-to-end test needs: the binary and a way to run it."""
import os
import re
import subprocess

BINARY = os.environ.get("QUEUE_READER", os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "queue-reader"))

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
