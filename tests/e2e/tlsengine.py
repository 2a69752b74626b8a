"""A TLS server engine over memory buffers, for a fake broker that decides every
record it sends: OpenSSL's libssl.so.3 through ctypes, so that a test can
send a KeyUpdate, renegotiate under TLS 1.2, send close_notify and cut the
records it sends wherever it likes. Python's ssl module does none of these.

    engine = Engine(context, sock)       # context: ServerContext(cert, key, version)
    engine.handshake(deadline)           # the server side, on the socket
    wire = engine.encrypt(b"...", pieces=[3, 10])  # records of 3, 10 and the rest
    engine.decrypt(received)             # plaintext from the client's bytes
    engine.key_update(requested=True)    # the records to send
    engine.close_notify()

The engine sends nothing itself but during handshakes (the first one, and
the client's answers to a renegotiation, which `send` is given): what
encrypt and the rest give back is the caller's to send, whole or in pieces.
Every call holds the engine's lock: the broker's reader and senders share it.
"""
import ctypes
import select
import threading
import time

_ssl = ctypes.CDLL("libssl.so.3")
_crypto = ctypes.CDLL("libcrypto.so.3")

TLS1_2_VERSION = 0x0303
TLS1_3_VERSION = 0x0304
_SSL_FILETYPE_PEM = 1
_SSL_CTRL_SET_MIN_PROTO_VERSION = 123
_SSL_CTRL_SET_MAX_PROTO_VERSION = 124
_SSL_ERROR_WANT_READ = 2
_SSL_ERROR_WANT_WRITE = 3
_SSL_ERROR_ZERO_RETURN = 6
_SSL_KEY_UPDATE_NOT_REQUESTED = 0
_SSL_KEY_UPDATE_REQUESTED = 1
_BIO_CTRL_PENDING = 10

_P = ctypes.c_void_p


def _fn(lib, name, restype, *argtypes):
    f = getattr(lib, name)
    f.restype, f.argtypes = restype, list(argtypes)
    return f


TLS_server_method = _fn(_ssl, "TLS_server_method", _P)
SSL_CTX_new = _fn(_ssl, "SSL_CTX_new", _P, _P)
SSL_CTX_free = _fn(_ssl, "SSL_CTX_free", None, _P)
SSL_CTX_use_certificate_chain_file = _fn(_ssl, "SSL_CTX_use_certificate_chain_file", ctypes.c_int, _P,
                                         ctypes.c_char_p)
SSL_CTX_use_PrivateKey_file = _fn(_ssl, "SSL_CTX_use_PrivateKey_file", ctypes.c_int, _P, ctypes.c_char_p,
                                  ctypes.c_int)
SSL_CTX_ctrl = _fn(_ssl, "SSL_CTX_ctrl", ctypes.c_long, _P, ctypes.c_int, ctypes.c_long, _P)
SSL_new = _fn(_ssl, "SSL_new", _P, _P)
SSL_free = _fn(_ssl, "SSL_free", None, _P)
SSL_set_accept_state = _fn(_ssl, "SSL_set_accept_state", None, _P)
SSL_set_bio = _fn(_ssl, "SSL_set_bio", None, _P, _P, _P)
SSL_do_handshake = _fn(_ssl, "SSL_do_handshake", ctypes.c_int, _P)
SSL_read_ex = _fn(_ssl, "SSL_read_ex", ctypes.c_int, _P, _P, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t))
SSL_write_ex = _fn(_ssl, "SSL_write_ex", ctypes.c_int, _P, ctypes.c_char_p, ctypes.c_size_t,
                   ctypes.POINTER(ctypes.c_size_t))
SSL_get_error = _fn(_ssl, "SSL_get_error", ctypes.c_int, _P, ctypes.c_int)
SSL_key_update = _fn(_ssl, "SSL_key_update", ctypes.c_int, _P, ctypes.c_int)
SSL_renegotiate = _fn(_ssl, "SSL_renegotiate", ctypes.c_int, _P)
SSL_renegotiate_pending = _fn(_ssl, "SSL_renegotiate_pending", ctypes.c_int, _P)
SSL_shutdown = _fn(_ssl, "SSL_shutdown", ctypes.c_int, _P)
SSL_version = _fn(_ssl, "SSL_version", ctypes.c_int, _P)
BIO_s_mem = _fn(_crypto, "BIO_s_mem", _P)
BIO_new = _fn(_crypto, "BIO_new", _P, _P)
BIO_write = _fn(_crypto, "BIO_write", ctypes.c_int, _P, ctypes.c_char_p, ctypes.c_int)
BIO_read = _fn(_crypto, "BIO_read", ctypes.c_int, _P, _P, ctypes.c_int)
BIO_ctrl = _fn(_crypto, "BIO_ctrl", ctypes.c_long, _P, ctypes.c_int, ctypes.c_long, _P)
ERR_get_error = _fn(_crypto, "ERR_get_error", ctypes.c_ulong)
ERR_clear_error = _fn(_crypto, "ERR_clear_error", None)
ERR_error_string_n = _fn(_crypto, "ERR_error_string_n", None, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_size_t)


class TlsError(Exception):
    pass


def _error_text():
    e = ERR_get_error()
    if not e:
        return "no error queued"
    text = ctypes.create_string_buffer(256)
    ERR_error_string_n(e, text, len(text))
    return text.value.decode(errors="replace")


class ServerContext:
    """A server's certificate chain and key, at one TLS version (the highest
    the client may get; TLS 1.2 makes renegotiation possible)."""

    def __init__(self, cert_file, key_file, version=TLS1_3_VERSION):
        self.version = version
        self.ctx = SSL_CTX_new(TLS_server_method())
        if not self.ctx:
            raise TlsError("SSL_CTX_new: " + _error_text())
        if SSL_CTX_use_certificate_chain_file(self.ctx, cert_file.encode()) != 1 or \
                SSL_CTX_use_PrivateKey_file(self.ctx, key_file.encode(), _SSL_FILETYPE_PEM) != 1:
            raise TlsError("certificate: " + _error_text())
        SSL_CTX_ctrl(self.ctx, _SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, None)
        SSL_CTX_ctrl(self.ctx, _SSL_CTRL_SET_MAX_PROTO_VERSION, version, None)

    def __del__(self):
        if getattr(self, "ctx", None):
            SSL_CTX_free(self.ctx)


class Engine:
    """One server connection's TLS state over memory buffers."""

    def __init__(self, context, sock, send=None):
        self.context = context  # kept alive as long as the connection
        self.sock = sock
        self.send = send or sock.sendall  # for what a handshake makes while reading
        self.lock = threading.RLock()
        self.ssl = SSL_new(context.ctx)
        self.rbio, self.wbio = BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem())
        SSL_set_bio(self.ssl, self.rbio, self.wbio)
        SSL_set_accept_state(self.ssl)
        self.closed_by_peer = False  # the client's close_notify came
        self.shut = False            # our close_notify went out
        self.renegotiations = 0
        self._buf = ctypes.create_string_buffer(1 << 16)

    def free(self):
        with self.lock:
            if self.ssl:
                SSL_free(self.ssl)  # frees both BIOs
                self.ssl = None

    @property
    def version(self):
        with self.lock:
            return SSL_version(self.ssl) if self.ssl else 0

    def _drain(self):
        """What OpenSSL has written, to send."""
        out = bytearray()
        while BIO_ctrl(self.wbio, _BIO_CTRL_PENDING, 0, None) > 0:
            n = BIO_read(self.wbio, self._buf, len(self._buf))
            if n <= 0:
                break
            out += self._buf.raw[:n]
        return bytes(out)

    def handshake(self, deadline):
        """The server's handshake on the socket, blocking until done; raises
        TlsError on a failure or once `deadline` (time.monotonic()) passes."""
        while True:
            with self.lock:
                ERR_clear_error()
                r = SSL_do_handshake(self.ssl)
                err = SSL_get_error(self.ssl, r) if r != 1 else 0
                out = self._drain()
            if out:
                self.send(out)
            if r == 1:
                return
            if err != _SSL_ERROR_WANT_READ:
                raise TlsError("handshake: %d %s" % (err, _error_text()))
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise TlsError("handshake: the client sent nothing in time")
            data = self.sock.recv(65536)
            if not data:
                raise TlsError("handshake: the client ended the connection")
            with self.lock:
                BIO_write(self.rbio, data, len(data))

    def decrypt(self, data):
        """The plaintext that the client's bytes `data` complete (perhaps none).
        A renegotiation's handshake records are answered here, through `send`.
        Raises TlsError on a fatal TLS failure."""
        plain = bytearray()
        with self.lock:
            if not self.ssl:
                return b""
            BIO_write(self.rbio, data, len(data))
            got = ctypes.c_size_t()
            while True:
                ERR_clear_error()
                r = SSL_read_ex(self.ssl, self._buf, len(self._buf), ctypes.byref(got))
                if r == 1:
                    plain += self._buf.raw[:got.value]
                    continue
                err = SSL_get_error(self.ssl, r)
                if err == _SSL_ERROR_ZERO_RETURN:
                    self.closed_by_peer = True
                elif err not in (_SSL_ERROR_WANT_READ, _SSL_ERROR_WANT_WRITE):
                    out = self._drain()
                    if out:
                        self.send(out)  # a fatal alert, if any
                    raise TlsError("read: %d %s" % (err, _error_text()))
                break
            out = self._drain()
        if out:
            self.send(out)
        return bytes(plain)

    def encrypt(self, data, pieces=()):
        """The records carrying `data`: one record for each size in `pieces`,
        in order, then the rest in one (or more, past the record limit). The
        lock is taken for each record alone: the reader's decrypt waits for
        one record, not for megabytes cut into hundreds."""
        data = memoryview(bytes(data))
        out = bytearray()
        for size in list(pieces) + [len(data)]:
            part, data = data[:size], data[size:]
            if not part:
                continue
            written = ctypes.c_size_t()
            with self.lock:
                ERR_clear_error()
                if SSL_write_ex(self.ssl, bytes(part), len(part), ctypes.byref(written)) != 1 \
                        or written.value != len(part):
                    raise TlsError("write: %s" % _error_text())
                out += self._drain()
        return bytes(out)

    def key_update(self, requested):
        """A TLS 1.3 KeyUpdate (asking the client for one of its own, or not);
        the records to send, or b"" under TLS 1.2."""
        with self.lock:
            if SSL_version(self.ssl) != TLS1_3_VERSION:
                return b""
            ERR_clear_error()
            if SSL_key_update(self.ssl, _SSL_KEY_UPDATE_REQUESTED if requested
                              else _SSL_KEY_UPDATE_NOT_REQUESTED) != 1:
                raise TlsError("key update: %s" % _error_text())
            SSL_do_handshake(self.ssl)
            return self._drain()

    def renegotiate(self):
        """Starts a renegotiation under TLS 1.2: the HelloRequest to send (b""
        under TLS 1.3). The rest runs in decrypt as the client answers;
        `renegotiating` tells when it is over."""
        with self.lock:
            if SSL_version(self.ssl) != TLS1_2_VERSION:
                return b""
            ERR_clear_error()
            if SSL_renegotiate(self.ssl) != 1:
                raise TlsError("renegotiate: %s" % _error_text())
            SSL_do_handshake(self.ssl)
            self.renegotiations += 1
            return self._drain()

    @property
    def renegotiating(self):
        with self.lock:
            return bool(self.ssl) and SSL_renegotiate_pending(self.ssl) == 1

    def close_notify(self):
        """The close_notify alert to send; nothing may be encrypted after it."""
        with self.lock:
            self.shut = True
            ERR_clear_error()
            SSL_shutdown(self.ssl)
            return self._drain()
