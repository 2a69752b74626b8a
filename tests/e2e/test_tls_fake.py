"""TLS against a small scripted server: how the end of the broker's stream
reads under TLS, next to the same over plain TCP."""
import os
import shutil
import socket
import ssl
import tempfile
import threading
import unittest

import common
import throwaway_ca

PROTOCOL_HEADER = b"AMQP\x00\x00\x09\x01"
# connection.start's frame header and the first bytes of its payload: a
# frame the broker never finishes.
START_CUT = b"\x01\x00\x00\x00\x00\x01\x00\x00\x0a"


def make_certificate(directory):
    """A throw-away CA and a server certificate for localhost signed by it."""
    throwaway_ca.make(directory, ["localhost"], ["127.0.0.1"])


class Server:
    """Takes one connection, reads the protocol header, sends `reply` and
    closes the TCP connection, under TLS without the close-notify alert."""

    def __init__(self, reply, context=None):
        self.reply, self.context = reply, context
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.header = b""
        self.thread = threading.Thread(target=self.serve, daemon=True)

    def serve(self):
        self.listener.settimeout(30)
        conn, _ = self.listener.accept()
        conn.settimeout(30)
        if self.context:
            conn = self.context.wrap_socket(conn, server_side=True)
        while len(self.header) < len(PROTOCOL_HEADER):
            got = conn.recv(len(PROTOCOL_HEADER) - len(self.header))
            if not got:
                break
            self.header += got
        conn.sendall(self.reply)
        # close() alone sends no close-notify: the peer sees a bare FIN.
        conn.close()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.thread.join(30)
        self.listener.close()


class EndOfStream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qr-tls-")
        make_certificate(cls.dir)
        cls.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cls.context.load_cert_chain(os.path.join(cls.dir, "server.pem"),
                                    os.path.join(cls.dir, "server-key.pem"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_same_texts_as_over_tcp(self):
        # A FIN without the alert ends the stream as it does over TCP, so the
        # fatal line reads the same whichever transport carried it.
        for reply, reason in [(b"", b"EOF"), (START_CUT, b"unexpected EOF")]:
            for protocol in ("amqp", "amqps"):
                with self.subTest(reason=reason, protocol=protocol):
                    context = self.context if protocol == "amqps" else None
                    with Server(reply, context) as server:
                        status, out, err = common.run(
                            ["-protocol", protocol, "-host", "localhost", "-port", str(server.port)],
                            env={"SSL_CERT_FILE": os.path.join(self.dir, "ca.pem")})
                    self.assertEqual(server.header, PROTOCOL_HEADER)
                    self.assertEqual((status, out), (1, b""))
                    self.assertEqual(common.fatal_message(err),
                                     b'connection.open: Exception (501) Reason: "' + reason + b'"\n')


if __name__ == "__main__":
    unittest.main()
