#include "broker/socket_transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "broker/dial.hpp"
#include "broker/resolve.hpp"
#include "broker/tls_library.hpp"

namespace broker {

SocketTransport::~SocketTransport() { ::close(fd_); }

result::Result<std::unique_ptr<SocketTransport>> SocketTransport::dial(const BrokerAddress& address,
                                                                       loop::Time deadline) {
  std::string port = std::to_string(address.port);
  bool literal6 = address.host.find(':') != std::string::npos;
  std::string shownHost = address.secretHost ? passwordMask : address.host;
  std::string peer = (literal6 ? "[" + shownHost + "]" : shownHost) + ":" +
                     (address.secretPort ? std::string(passwordMask) : port);
  if (address.port < 0 || address.port > 65535) return Fault{"dial tcp " + peer + ": invalid port"};

  auto resolved = resolve(address.host, address.port, shownHost, deadline);
  if (!resolved.ok()) return resolved.failure();
  auto connected = connectFirst(resolved.value(), deadline);
  if (!connected.ok()) return Fault{"dial tcp " + peer + ": connect: " + connected.failure().text};
  int fd = connected.value();
  // Acknowledgements and heartbeats are tiny and must leave at once.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<SocketTransport>(new SocketTransport(fd, peer));
}

result::Result<result::Done> SocketTransport::startTls(const std::string& host, loop::Time deadline) {
  if (auto set = tls_.setUp(fd_, host); !set.ok()) return set;
  auto shaken = tls_.handshake(peer_, deadline);
  // A handshake that failed leaves the socket of no use.
  if (!shaken.ok()) {
    ::shutdown(fd_, SHUT_RDWR);
    shut_ = true;
  }
  return shaken;
}

Fault SocketTransport::tlsFailure(const char* op, int err) {
  tlsFailed_ = true;
  if (err == SSL_ERROR_SYSCALL && errno != 0) return streamFailure(op, peer_, errno);
  return {"tls: " + tlsErrorText(*tls_.library)};
}

result::Result<Transport::Io> SocketTransport::read(char* buffer, size_t size) {
  if (tls_.ssl) {
    Io io;
    readWaits_ = POLLIN;
    tls_.library->ERR_clear_error();
    int r = tls_.library->SSL_read_ex(tls_.ssl, buffer, size, &io.bytes);
    if (r > 0) {
      // Bytes held, decrypted or read ahead, may make a whole record: the
      // next read takes it, or finds a record only partly received and
      // waits for the socket. Such a part is never "ready now": its rest
      // comes only through the socket, and a loop that skipped its poll for
      // it would spin until the rest arrived.
      io.readyNow = tls_.library->SSL_has_pending(tls_.ssl) == 1;
      return io;
    }
    int err = tls_.library->SSL_get_error(tls_.ssl, r);
    if (short wait = tlsWait(err)) {
      io.status = Io::wouldBlock;
      readWaits_ = wait;
      return io;
    }
    if (err == SSL_ERROR_ZERO_RETURN) {
      io.status = Io::end;
      return io;
    }
    return tlsFailure("read", err);
  }
  for (;;) {
    if (auto done = plain(::recv(fd_, buffer, size, 0), true, size)) return *done;
  }
}

std::optional<result::Result<Transport::Io>> SocketTransport::plain(ssize_t n, bool reading, size_t asked) {
  Io io;
  if (n > 0 || (n == 0 && !reading)) {
    io.bytes = static_cast<size_t>(n);
    // A read that filled the space may have left more in the socket.
    io.readyNow = reading && io.bytes == asked;
    return io;
  }
  if (n == 0) {
    io.status = Io::end;
    return io;
  }
  if (errno == EINTR) return std::nullopt;
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    io.status = Io::wouldBlock;  // a plain socket waits as readWaits_ and writeWaits_ say
    return io;
  }
  return streamFailure(reading ? "read" : "write", peer_, errno);
}

result::Result<Transport::Io> SocketTransport::write(std::string_view bytes) {
  Io io;
  if (shut_) return streamFailure("write", peer_, EPIPE);
  if (tls_.ssl) {
    writeWaits_ = POLLOUT;
    tls_.library->ERR_clear_error();
    int r = tls_.library->SSL_write_ex(tls_.ssl, bytes.data(), bytes.size(), &io.bytes);
    halfWritten_ = false;
    if (r > 0) return io;
    int err = tls_.library->SSL_get_error(tls_.ssl, r);
    if (short wait = tlsWait(err)) {
      halfWritten_ = true;
      io.status = Io::wouldBlock;
      writeWaits_ = wait;
      return io;
    }
    return tlsFailure("write", err);
  }
  for (;;) {
    if (auto done = plain(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), false, bytes.size())) {
      return *done;
    }
  }
}

void SocketTransport::close() {
  if (shut_) return;
  shut_ = true;
  // No close-notify in the middle of a record the peer would see cut short,
  // nor after a fatal TLS error, where OpenSSL forbids it.
  if (tls_.ssl && !halfWritten_ && !tlsFailed_) {
    tls_.library->ERR_clear_error();
    tls_.library->SSL_shutdown(tls_.ssl);
  }
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace broker
