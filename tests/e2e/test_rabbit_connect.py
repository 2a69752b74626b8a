"""Connecting to the real broker, over TCP and over TLS: the handshake, what
the broker sees of the client, the orderly close at the end of the window,
and the failures of the connect step."""
import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import common
import rabbit
import stubdns

QUEUE = "e2e_connect"
CREDENTIALS = b'connection.open: Exception (403) Reason: "username or password not allowed"\n'
VHOST = b'connection.open: Exception (403) Reason: "no access to this vhost"\n'
WRONG_PASSWORD = "not-the-password-4e1c"


def environment(cafile=None):
    """The test's environment with the trusted roots set to `cafile` alone
    (none at all when None: then only the system's roots count)."""
    env = dict(os.environ)
    env.pop("SSL_CERT_FILE", None)
    env.pop("SSL_CERT_DIR", None)
    if cafile is not None:
        env["SSL_CERT_FILE"] = cafile
    return env


def start(args, cafile=rabbit.CA):
    return subprocess.Popen([common.BINARY] + list(args), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=environment(cafile))


def run(args, cafile=rabbit.CA, timeout=60, wrap=()):
    proc = subprocess.run(list(wrap) + [common.BINARY] + list(args), stdin=subprocess.DEVNULL,
                          capture_output=True, env=environment(cafile), timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


def closed_port(host):
    """A loopback port on which nothing listens (just released by us)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def loopback_address(name):
    """The first loopback address that /etc/hosts gives `name`, or None; read
    from the file, so that the name never goes to the name servers."""
    try:
        with open("/etc/hosts") as f:
            entries = [line.split("#")[0].split() for line in f]
    except OSError:
        return None
    for entry in entries:
        if len(entry) > 1 and name in entry[1:] and \
                (entry[0].startswith("127.") or entry[0] == "::1"):
            return entry[0]
    return None


class Relay:
    """Passes the bytes of TCP connections to `listen_host` on to the node's
    TLS port, so that the program reaches the node under an address or name
    that the node's certificate does not hold."""

    def __init__(self, listen_host, target=(rabbit.HOST_V4, rabbit.AMQPS_PORT)):
        family = socket.AF_INET6 if ":" in listen_host else socket.AF_INET
        self.server = socket.socket(family)
        self.server.bind((listen_host, 0))
        self.server.listen(4)
        self.server.settimeout(30)
        self.port = self.server.getsockname()[1]
        self.target = target
        self.sockets = [self.server]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            client, _ = self.server.accept()
        except OSError:
            return
        upstream = socket.create_connection(self.target, timeout=30)
        self.sockets += [client, upstream]
        for a, b in ((client, upstream), (upstream, client)):
            threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        for s in self.sockets:
            s.close()


def properties(row):
    """client_properties of a list_connections row as {key: (type, value)},
    nested tables sorted."""
    out = {}
    for key, kind, value in row["client_properties"]:
        if kind == "table":
            value = sorted(tuple(v) for v in value)
        out[key] = (kind, value)
    return out


class Connect(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rabbit.declare(QUEUE, durable=False)
        # The run with no options reads the default queue: it must be empty.
        rabbit.purge(rabbit.QUEUE)

    @classmethod
    def tearDownClass(cls):
        rabbit.delete(QUEUE)

    def assertFatal(self, got, message):
        """Exit status 1, nothing on stdout, and the fatal line: `message`
        exactly (bytes) or matching it (a compiled pattern)."""
        status, out, err = got
        self.assertEqual((status, out), (1, b""), err)
        fatal = common.fatal_message(err)
        if isinstance(message, bytes):
            self.assertEqual(fatal, message)
        else:
            self.assertRegex(fatal, message)
        self.assertNotIn(WRONG_PASSWORD.encode(), out + err)

    def test_handshake_and_orderly_close(self):
        tls = ["-protocol", "amqps", "-port", str(rabbit.AMQPS_PORT)]
        cases = [
            ("defaults", [], False, rabbit.QUEUE),
            ("127.0.0.1", ["-host", "127.0.0.1"], False, QUEUE),
            ("amqps localhost", tls, True, QUEUE),
            ("AMQPS 127.0.0.1", ["-protocol", "AMQPS", "-port", str(rabbit.AMQPS_PORT),
                                 "-host", "127.0.0.1"], True, QUEUE),
        ]
        if rabbit.HAVE_IPV6:
            cases += [("[::1]", ["-host", "[::1]"], False, QUEUE),
                      ("amqps [::1]", tls + ["-host", "[::1]"], True, QUEUE)]
        for name, args, ssl, queue in cases:
            with self.subTest(name):
                if queue != rabbit.QUEUE:
                    args = args + ["-queue", queue]
                since = rabbit.log_size()
                proc = start(args)
                try:
                    row = rabbit.connection_of(proc.pid)
                finally:
                    out, err = proc.communicate(timeout=60)
                self.assertEqual((proc.returncode, out, err), (0, common.progress_lines(queue), b""))

                self.assertEqual(
                    (row["user"], row["vhost"], row["ssl"], row["auth_mechanism"],
                     row["timeout"], row["channels"]),
                    ("kvol", "/", ssl, "PLAIN", 10, 1))
                if ssl:
                    self.assertRegex(row["ssl_protocol"], r"^tlsv1\.[23]$")
                props = properties(row)
                product = props.pop("product", None)
                self.assertEqual(props, {
                    "version": ("longstr", "\u03b2"),
                    "capabilities": ("table", [("connection.blocked", "bool", True),
                                               ("consumer_cancel_notify", "bool", True)])})
                self.assertEqual(product and product[0], "longstr")
                self.assertRegex(product[1], r"^[a-z][a-z0-9+.-]*://[^\s/]+\S*$")

                # The node logs a clean close at level info; a connection that
                # just drops gets a warning "client unexpectedly closed TCP connection".
                log = rabbit.connection_log(row["peer_port"], since)
                self.assertTrue(any(re.match(r"\[info\] <[\d.]+> closing AMQP connection", l)
                                    for l in log), log)
                self.assertEqual([l for l in log if not l.startswith("[info]")], [], log)
                self.assertEqual(rabbit.connections_from_port(row["peer_port"]), [])

    def test_refused_login(self):
        tls = ["-protocol", "amqps", "-port", str(rabbit.AMQPS_PORT)]
        for args in (["-password", WRONG_PASSWORD],
                     ["-username", "nobody-here", "-password", WRONG_PASSWORD],
                     tls + ["-password", WRONG_PASSWORD]):
            with self.subTest(args=args):
                self.assertFatal(run(["-host", "127.0.0.1"] + args), CREDENTIALS)

    def test_refused_vhost(self):
        # "127.0.0.1/other?" ends the host at the "/": the virtual host is
        # "other", where kvol has no rights; without the "?" the port option
        # joins the path, and the virtual host "other:5672/" does not exist.
        for host, logged in (("127.0.0.1/other?", "access to vhost 'other' refused for user 'kvol'"),
                             ("127.0.0.1/other", "vhost other:5672/ not found")):
            with self.subTest(host=host):
                since = rabbit.log_size()
                self.assertFatal(run(["-host", host]), VHOST)
                time.sleep(0.3)
                with open(rabbit.LOG, "rb") as f:
                    f.seek(since)
                    self.assertIn(logged, f.read().decode("utf-8", "replace"))

    def test_tls_untrusted_broker(self):
        tls = ["-protocol", "amqps", "-port", str(rabbit.AMQPS_PORT)]
        verify = re.compile(rb"^connection\.open: tls: [^\n]*verif[^\n]*\n\Z")
        # Trusted roots that did not sign the node's certificate, and the
        # system's roots alone.
        for cafile in (rabbit.OTHER_CA, None):
            with self.subTest(cafile=cafile):
                self.assertFatal(run(tls, cafile=cafile), verify)

        # The right roots, but a name or address the certificate does not hold.
        targets = [("127.0.0.2", "127.0.0.2")]
        alias = socket.gethostname()
        address = loopback_address(alias)
        if alias != "localhost" and address:
            targets.append((alias, address))
        for host, address in targets:
            with self.subTest(host=host):
                relay = Relay(address)
                try:
                    got = run(["-protocol", "amqps", "-host", host, "-port", str(relay.port)])
                finally:
                    relay.close()
                self.assertFatal(got, verify)

    def test_tls_library_loaded_only_for_amqps(self):
        # A libssl.so.3 that is no library at all, found first: a plain
        # connection never loads it, a TLS one fails on it and says so.
        with tempfile.TemporaryDirectory() as libs:
            with open(os.path.join(libs, "libssl.so.3"), "wb") as f:
                f.write(b"not a library\n")
            env = environment(rabbit.CA)
            env["LD_LIBRARY_PATH"] = libs

            def run_with(args):
                proc = subprocess.run([common.BINARY, "-queue", QUEUE] + args, stdin=subprocess.DEVNULL,
                                      capture_output=True, env=env, timeout=60)
                return proc.returncode, proc.stdout, proc.stderr

            self.assertEqual(run_with(["-host", "127.0.0.1"]), (0, common.progress_lines(QUEUE), b""))
            self.assertFatal(run_with(["-protocol", "amqps", "-port", str(rabbit.AMQPS_PORT)]),
                             re.compile(rb"^connection\.open: tls: %s/libssl\.so\.3: [^\n]+\n\Z"
                                        % re.escape(libs.encode())))

    def test_unreachable(self):
        hosts = [rabbit.HOST_V4] + ([rabbit.HOST_V6] if rabbit.HAVE_IPV6 else [])
        for host in hosts:
            port = closed_port(host)
            shown = ("[%s]" % host if ":" in host else host).encode()
            for protocol in ("amqp", "amqps"):
                with self.subTest(host=host, protocol=protocol):
                    got = run(["-host", shown.decode(), "-port", str(port),
                               "-protocol", protocol])
                    self.assertFatal(got, re.compile(
                        rb"^connection\.open: dial tcp %s:%d: [^\n]+\n\Z"
                        % (re.escape(shown), port)))
        # A name no name server knows, asked of a stub on loopback.
        with self.subTest(host="nonexistent.invalid"), stubdns.StubResolver() as dns:
            self.assertFatal(run(["-host", "nonexistent.invalid"], wrap=dns.wrap([])), re.compile(
                rb"^connection\.open: dial tcp: lookup nonexistent\.invalid: Name or service not known\n\Z"))
            self.assertIn("nonexistent.invalid", dns.queries)


if __name__ == "__main__":
    unittest.main()
