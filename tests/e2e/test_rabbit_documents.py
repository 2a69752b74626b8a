"""The README and the manual page say what the program does: every failure line
that README's Troubleshooting and the manual's DIAGNOSTICS quote, and every
status of their exit-status tables, is taken from the documents themselves and
produced by the situation the text names, against the real broker, a fake
server or a stub name server. A line or status that drifts fails here.

Every situation runs at once when the class is set up, so that the runs that
wait out 30-second limits overlap."""
import concurrent.futures
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import common
import fakebroker
import rabbit
import stubdns
from test_rabbit_connect import Relay

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
README = os.path.join(ROOT, "README.md")
MANUAL = os.path.join(ROOT, "doc", "queue-reader.1")
QUEUE = "e2e_documents"


# ---- what the documents quote --------------------------------------------------------

def section(text, start, end_marker):
    at = text.index(start)
    end = text.find(end_marker, at + len(start))
    return text[at:end if end >= 0 else len(text)]


def readme_lines(text):
    """The code span that opens each bullet of the Troubleshooting section."""
    part = section(text, "\n## Troubleshooting\n", "\n## ")
    return re.findall(r"^- `([^`]+)`", part, re.M)


def readme_statuses(text):
    part = section(text, "\n## Exit statuses\n", "\n## ")
    return [int(n) for n in re.findall(r"^\| (\d+) \|", part, re.M)]


# Placeholders in quoted lines: the manual's italic words, the README's
# address and port; an ellipsis stands for any text.
HOLE = "\0"
ANY = "\1"


def roff_text(line):
    """The text of a .B request's argument, groff escapes resolved."""
    line = re.sub(r"\\fI[^\\]*\\fP", HOLE, line)
    line = re.sub(r"\\fR\.\.\.\\fP", ANY, line)
    for escape, char in ((r"\(dq", '"'), (r"\(aq", "'"), (r"\-", "-"), (r"\&", ""), (r"\e", "\\")):
        line = line.replace(escape, char)
    return line


def manual_lines(text):
    part = section(text, "\n.SH DIAGNOSTICS\n", "\n.SH ")
    return [roff_text(m) for m in re.findall(r"^\.TP\n\.B (.+)$", part, re.M)]


def manual_statuses(text):
    part = section(text, "\n.SH EXIT STATUS\n", "\n.SH ")
    return [int(n) for n in re.findall(r"^\.TP\n\.B (\d+)$", part, re.M)]


def pattern(quoted):
    """A quoted line as a pattern for the fatal message that follows the date."""
    quoted = re.sub(r"\d{1,3}(?:\.\d{1,3}){3}:\d+", HOLE, quoted).replace("\u2026", ANY)
    text = re.escape(quoted.encode()).replace(HOLE.encode(), rb'[^\s:"]+(?::\d+)?')
    return re.compile(rb"\A" + text.replace(ANY.encode(), rb".+") + rb"\n\Z")


# ---- the situations -------------------------------------------------------------------

def run(args, env=None, timeout=90, wrap=(), **kw):
    """Runs the program; gives (exit status as the shell reports it, stdout, stderr)."""
    full_env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    full_env["SSL_CERT_FILE"] = rabbit.CA
    full_env.update(env or {})
    kw.setdefault("stdout", subprocess.PIPE)
    proc = subprocess.run(list(wrap) + [common.BINARY] + list(args), stdin=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, env=full_env, timeout=timeout, **kw)
    status = proc.returncode if proc.returncode >= 0 else 128 - proc.returncode
    return status, proc.stdout, proc.stderr


def listener(backlog=1):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(backlog)
    return s


TLS = ["-protocol", "amqps", "-port", str(rabbit.AMQPS_PORT)]


def refused():
    with listener() as s:
        port = s.getsockname()[1]
    return run(["-host", "127.0.0.1", "-port", str(port)])


def speaks_first():
    # An SSH server's greeting, sent before the client says a word.
    with listener() as s:
        def greet():
            c, _ = s.accept()
            with c:
                c.sendall(b"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n")
                c.recv(4096)
        threading.Thread(target=greet, daemon=True).start()
        return run(["-host", "127.0.0.1", "-port", str(s.getsockname()[1])])


def silent(args):
    # Takes the connection (the kernel does, from the backlog) and says nothing.
    with listener() as s:
        return run(args + ["-host", "127.0.0.1", "-port", str(s.getsockname()[1])])


def full_backlog():
    # A listener whose backlog is full drops further SYNs: the connect waits.
    with listener(0) as s:
        fillers = [socket.socket() for _ in range(3)]
        try:
            for f in fillers:
                f.setblocking(False)
                f.connect_ex(s.getsockname())
            return run(["-host", "127.0.0.1", "-port", str(s.getsockname()[1])])
        finally:
            for f in fillers:
                f.close()


def resolved(args, table=None, silent=False, env=None):
    with stubdns.StubResolver(table, silent=silent) as dns:
        return run(args, env=env, wrap=dns.wrap([]))


def silent_in_handshake(step):
    """A broker that greets the program and falls silent after connection.start
    ("start") or after the program's connection.open ("open")."""
    fb = fakebroker
    script = [fb.expect_header(), fb.send(fb.START)]
    if step == "open":
        script += [fb.expect(10, 11), fb.send(fb.connection_tune(0, 131072, 60)),
                   fb.expect(10, 31), fb.expect(10, 40)]
    got = fb.play(common.BINARY, script + [fb.silence(90)], timeout=90)
    return got.status, got.out, got.err


def silent_after_login():
    got = fakebroker.play(common.BINARY, [fakebroker.standard_handshake(), fakebroker.expect(20, 10, 1),
                                          fakebroker.silence(90)], timeout=90)
    return got.status, got.out, got.err


def through_relay(host):
    relay = Relay(host)
    try:
        return run(["-protocol", "amqps", "-host", host, "-port", str(relay.port)])
    finally:
        relay.close()


def openssl_conf():
    with tempfile.NamedTemporaryFile("w", suffix=".cnf") as conf:
        conf.write("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
                   "[sys]\nMaxProtocol = TLSv1.1\n")
        conf.flush()
        return run(TLS, env={"OPENSSL_CONF": conf.name})


def queue_of(name, bodies):
    rabbit.delete(name)
    rabbit.declare(name, durable=False)
    rabbit.publish(name, bodies)
    return name


def under(shell):
    """Runs the program after the shell commands `shell` (signal dispositions
    and limits set the way an operator's shell sets them)."""
    return ["sh", "-c", shell + '; exec "$@"', "sh"]


def size_limited(ignore):
    """Standard output a file limited to 100 KiB, the queue holding more."""
    queue = queue_of("%s_fsize_%d" % (QUEUE, ignore), [b"%c" % (97 + n % 26) * 9999 + b"\n" for n in range(40)])
    try:
        with tempfile.TemporaryFile() as out:
            return run(["-queue", queue], stdout=out,
                       wrap=under("ulimit -f 200" + ("; trap '' XFSZ" if ignore else "")))
    finally:
        rabbit.delete(queue)


def full_device():
    with open("/dev/full", "wb") as out:
        return run(["-queue", QUEUE], stdout=out)


def reader_gone(ignore_sigpipe):
    # The read end is closed before the program's first line; a broken-pipe
    # signal that the caller ignored is set back to its default.
    r, w = os.pipe()
    os.close(r)
    try:
        return run(["-queue", QUEUE], stdout=w, wrap=under("trap '' PIPE" if ignore_sigpipe else ":"))
    finally:
        os.close(w)


def signalled(signum):
    proc = subprocess.Popen([common.BINARY, "-queue", QUEUE], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seen = b""
    while common.DONE_LINE not in seen:
        data = os.read(proc.stdout.fileno(), 4096)
        if not data:
            break
        seen += data
    proc.send_signal(signum)
    out, err = proc.communicate(timeout=30)
    return 128 - proc.returncode if proc.returncode < 0 else proc.returncode, seen + out, err


# Each row: a pattern that picks the quoted lines it covers, and the situations
# that must give them. Every quoted line must fall under exactly one row, and
# every row must be quoted.
LINES = [
    (r"dial tcp \S+: connect: Connection refused", [refused]),
    (r"username or password not allowed", [lambda: run(["-password", "not-the-password"]),
                                            lambda: silent_in_handshake("start")]),
    (r"no access to this vhost", [lambda: run(["-host", "127.0.0.1/%s?" % rabbit.VHOST_REFUSED]),
                                  lambda: silent_in_handshake("open")]),
    (r"no queue 'orders'", [lambda: run(["-queue", "orders"])]),
    (r"queue name is 256 bytes", [lambda: run(["-queue", "q" * 256])]),
    (r"frame could not be parsed", [speaks_first, lambda: run(["-port", str(rabbit.AMQPS_PORT)])]),
    (r"wrong version number", [lambda: run(["-protocol", "amqps"])]),
    (r"^connection\.open: Exception \(501\) Reason: \"read tcp", [lambda: silent([])]),
    (r"^connection\.open: read tcp", [lambda: silent(["-protocol", "amqps"])]),
    (r"connect: i/o timeout", [full_backlog]),
    (r"lookup brokername: i/o timeout",
     [lambda: resolved(["-host", "brokername"], silent=True, env={"RES_OPTIONS": "timeout:30 attempts:2"})]),
    (r"lookup brokername: Temporary failure",
     [lambda: resolved(["-host", "brokername"], silent=True, env={"RES_OPTIONS": ""})]),
    (r"^channel\.open: .*read tcp", [silent_after_login]),
    (r'parsing "xxxxx"', [lambda: run(["-password", "s3cr/et"])]),
    (r"lookup xxxxx: Name or service not known", [lambda: resolved(["-password", "s3@cr/et"])]),
    (r"invalid userinfo", [lambda: run(["-password", "s3cr\u00e9t"]), lambda: run(["-password", 's3"cr'])]),
    (r"invalid URL escape", [lambda: run(["-password", "s3cr%zz"])]),
    (r"must not contain whitespace", [lambda: run(["-password", "s3 cr"])]),
    (r"AMQP scheme must be", [lambda: run(["-protocol", "http"])]),
    (r'parsing "5672:5672"', [lambda: run(["-host", "localhost:5672"])]),
    (r"verify certificate: (\u2026|\x01)$",
     [lambda: run(TLS, env={"SSL_CERT_FILE": rabbit.OTHER_CA, "SSL_CERT_DIR": "/nonexistent"})]),
    (r"hostname mismatch",
     [lambda: resolved(TLS + ["-host", "broker.test"], table={"broker.test": "127.0.0.1"})]),
    (r"IP address mismatch", [lambda: through_relay("127.0.0.2")]),
    (r"legacy sigalg", [openssl_conf]),
    (r"No space left on device", [full_device]),
    (r"File too large", [lambda: size_limited(True)]),
]

# The shell's status for each situation of the exit-status tables.
STATUSES = {
    0: [lambda: run(["-queue", QUEUE])],
    1: [refused],
    2: [lambda: run(["-help"])],
    141: [lambda: reader_gone(False), lambda: reader_gone(True)],
    130: [lambda: signalled(signal.SIGINT)],
    143: [lambda: signalled(signal.SIGTERM)],
    129: [lambda: signalled(signal.SIGHUP)],
    153: [lambda: size_limited(False)],
}


class Documents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(README, encoding="utf-8") as f:
            readme = f.read()
        with open(MANUAL, encoding="utf-8") as f:
            manual = f.read()
        cls.quoted = [("README", line) for line in readme_lines(readme)] + \
                     [("manual", line) for line in manual_lines(manual)]
        cls.statuses = {"README": readme_statuses(readme), "manual": manual_statuses(manual)}
        rabbit.delete(QUEUE)
        rabbit.declare(QUEUE, durable=False)
        jobs = set(f for _, fs in LINES for f in fs) | set(f for fs in STATUSES.values() for f in fs)
        cls.pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(jobs))
        cls.results = {f: cls.pool.submit(f) for f in jobs}

    @classmethod
    def tearDownClass(cls):
        cls.pool.shutdown(wait=True)
        rabbit.delete(QUEUE)

    def test_quoted_failure_lines(self):
        self.assertTrue(self.quoted)
        used = set()
        for where, line in self.quoted:
            with self.subTest(document=where, line=line):
                rows = [i for i, (key, _) in enumerate(LINES) if re.search(key, line)]
                self.assertEqual(len(rows), 1, "no situation, or more than one, for this line")
                used.add(rows[0])
                expected = pattern(line)
                for situation in LINES[rows[0]][1]:
                    status, _, err = self.results[situation].result()
                    self.assertEqual(status, 1, err)
                    self.assertRegex(common.fatal_message(err), expected)
        for i, (key, _) in enumerate(LINES):
            with self.subTest(unquoted=key):
                self.assertIn(i, used, "a situation whose line neither document quotes")

    def test_exit_statuses(self):
        for where, listed in self.statuses.items():
            with self.subTest(document=where):
                self.assertEqual(sorted(listed), sorted(STATUSES), "the statuses a situation gives")
        for status, situations in STATUSES.items():
            for situation in situations:
                with self.subTest(status=status):
                    got, out, err = self.results[situation].result()
                    self.assertEqual(got, status, ((out or b"")[-200:], err))
                    if status >= 128:
                        self.assertEqual(err, b"")


if __name__ == "__main__":
    unittest.main()
