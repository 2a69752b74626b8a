"""Standard output for a chaos run, of one kind, and its reader.

    out = Stdout("pipe", reader=("slow", 4096, 0.05), pipe_size=4096)
    fd = out.open()                       # the program's descriptor 1
    ... start the program ...; out.spawned()
    out.read(program_started_at, exited)  # on a thread of its own, until the end
    out.chunks                            # (when read, bytes), in order
    out.written_after(offset)             # the earliest the byte at offset can have been written

Kinds: "pipe", "nonblocking pipe" (O_NONBLOCK set on the description the
program shares with us), "socket" (a Unix stream socket), "seqpacket" (a Unix
socket that keeps each write one message, with a limit to a message's size),
"file" (a regular file, its size watched) and "pty" (a pseudo-terminal in raw
mode, read from its master side). Readers: ("normal",), ("slow", bytes, s),
("stall", at, s) and ("close", at): a file is always read as it grows, and a
pseudo-terminal is never closed early (no broken-pipe signal exists for it).
"""
import fcntl
import os
import select
import socket
import tempfile
import time
import tty

F_SETPIPE_SZ = 1031
F_GETPIPE_SZ = 1032
KINDS = ("pipe", "nonblocking pipe", "socket", "seqpacket", "file", "pty")
# A seqpacket message may hold at most this much (the socket's send buffer,
# which the kernel doubles, less its own 32 bytes); set on the program's end.
SEQPACKET_SNDBUF = 16 << 10


class Stdout:
    def __init__(self, kind, reader=("normal",), pipe_size=None):
        self.kind = kind
        if kind == "file" or (kind == "pty" and reader[0] == "close"):
            reader = ("normal",)
        self.reader = reader
        self.pipe_size = pipe_size
        self.capacity = None      # a pipe's size in bytes: how far the writer can be ahead
        self.message_limit = None  # a seqpacket message's largest size
        self.chunks = []          # (after the read, bytes)
        self.began = []           # when each chunk's read began
        self.closed_at = None     # when the reader closed early
        self._ours = self._theirs = None
        self._path = None
        self._opened_at = None

    # -- the descriptors

    def open(self):
        """The descriptor to give the program as its standard output."""
        self._opened_at = time.monotonic()
        if self.kind in ("pipe", "nonblocking pipe"):
            self._ours, self._theirs = os.pipe()
            if self.pipe_size:
                fcntl.fcntl(self._theirs, F_SETPIPE_SZ, self.pipe_size)
            self.capacity = fcntl.fcntl(self._theirs, F_GETPIPE_SZ)
            if self.kind == "nonblocking pipe":
                flags = fcntl.fcntl(self._theirs, fcntl.F_GETFL)
                fcntl.fcntl(self._theirs, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        elif self.kind in ("socket", "seqpacket"):
            kind = socket.SOCK_STREAM if self.kind == "socket" else socket.SOCK_SEQPACKET
            ours, theirs = socket.socketpair(socket.AF_UNIX, kind)
            if self.kind == "seqpacket":
                theirs.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SEQPACKET_SNDBUF)
                self.message_limit = theirs.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF) - 32
                ours.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            self._ours, self._theirs = ours.detach(), theirs.detach()
        elif self.kind == "file":
            fd, self._path = tempfile.mkstemp(prefix="chaos-out-")
            self._theirs = fd
            self._ours = os.open(self._path, os.O_RDONLY)
            os.unlink(self._path)
        elif self.kind == "pty":
            self._ours, self._theirs = os.openpty()
            tty.setraw(self._theirs)  # bytes pass unchanged, no line breaks made
        else:
            raise ValueError(self.kind)
        return self._theirs

    def spawned(self):
        """The program has its descriptor: ours goes, but a pseudo-terminal's
        slave side, kept so that reading the master never fails before the
        program's output is all read."""
        if self.kind != "pty":
            os.close(self._theirs)
            self._theirs = None

    def close(self):
        for fd in (self._ours, self._theirs):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self._ours = self._theirs = None

    # -- the reader

    def read(self, started_at, exited):
        """Reads as the reader does until the end of the output (or the
        reader's close); `exited()` tells when the program has ended."""
        if self.kind == "file":
            return self._watch(exited)
        kind = self.reader[0]
        size, gap = (self.reader[1], self.reader[2]) if kind == "slow" else (1 << 16, 0.0)
        if self.kind == "seqpacket":
            size = 1 << 23  # one message whole
        stalled, idle_since = False, None
        while True:
            since = time.monotonic() - started_at
            if kind == "close" and since >= self.reader[1]:
                self.closed_at = time.monotonic()
                os.close(self._ours)
                self._ours = None
                return
            if kind == "stall" and not stalled and since >= self.reader[1]:
                stalled = True
                time.sleep(self.reader[2])
            ready, _, _ = select.select([self._ours], [], [], 0.05)
            if not ready:
                if self.kind == "pty" and exited():
                    # No end of file from a master while we hold the slave.
                    idle_since = idle_since or time.monotonic()
                    if time.monotonic() - idle_since > 0.2:
                        return
                continue
            idle_since = None
            began = time.monotonic()
            try:
                data = os.read(self._ours, size)
            except OSError:
                data = b""
            if not data:
                return
            self._got(began, data)
            if gap:
                time.sleep(gap)

    def _watch(self, exited):
        # Each chunk keeps when the read before it began: its bytes were not
        # in the file yet then.
        before = self._opened_at
        while True:
            began = time.monotonic()
            done = exited()
            data = os.read(self._ours, 1 << 22)
            if data:
                self._got(before, data)
            elif done:
                return
            else:
                time.sleep(0.005)
            before = began

    def _got(self, began, data):
        self.began.append(began)
        self.chunks.append((time.monotonic(), data))

    # -- what the reads tell

    def written_after(self, offset):
        """A moment before which the byte at `offset` cannot have been written,
        or None when the kind tells nothing. A file's byte was not there yet
        when the read before the one that found it began; a pipe's byte needs
        room, which only the read that took the pipe down past offset -
        capacity made."""
        if self.kind == "file":
            total = 0
            for began, (_, data) in zip(self.began, self.chunks):
                total += len(data)
                if total > offset:
                    return began
            return None
        if self.capacity is None or offset < self.capacity:
            return None
        need, total = offset - self.capacity + 1, 0
        for began, (_, data) in zip(self.began, self.chunks):
            total += len(data)
            if total >= need:
                return began
        return None
