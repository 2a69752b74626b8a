#include "broker/socket_transport.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "broker/dial.hpp"
#include "broker/resolve.hpp"
#include "broker/tls_library.hpp"

namespace broker {
namespace {

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a
// peer that has gone. This one sends with MSG_NOSIGNAL, so a broken pipe on
// the broker's socket stays a write error. Its callbacks run only once
// startTls has loaded OpenSSL.
BioSocket& bioSocket(const TlsLibrary& tls, BIO* bio) { return *static_cast<BioSocket*>(tls.BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, int size) {
  const TlsLibrary& tls = *tlsLibrary();
  ssize_t n = ::send(bioSocket(tls, bio).fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  tls.BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    tls.BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
  }
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int size) {
  const TlsLibrary& tls = *tlsLibrary();
  BioSocket& socket = bioSocket(tls, bio);
  ssize_t n = ::recv(socket.fd, data, static_cast<size_t>(size), 0);
  tls.BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    tls.BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
  }
  if (n == 0 && size > 0) socket.eof = true;
  return static_cast<int>(n);
}

// OpenSSL tells the peer's FIN from a read that found nothing by asking
// for the end of the stream.
long bioCtrl(BIO* bio, int cmd, long, void*) {
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd == BIO_CTRL_EOF) return bioSocket(*tlsLibrary(), bio).eof ? 1 : 0;
  return 0;
}

int bioCreate(BIO* bio) {
  tlsLibrary()->BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socketMethod(const TlsLibrary& tls) {
  static BIO_METHOD* method = [&] {
    BIO_METHOD* m = tls.BIO_meth_new(tls.BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket without SIGPIPE");
    tls.BIO_meth_set_write(m, bioWrite);
    tls.BIO_meth_set_read(m, bioRead);
    tls.BIO_meth_set_ctrl(m, bioCtrl);
    tls.BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

std::string tlsErrorText(const TlsLibrary& tls) {
  unsigned long e = tls.ERR_get_error();
  if (e == 0) return "unexpected EOF";
  char text[256];
  tls.ERR_error_string_n(e, text, sizeof text);
  return text;
}

}  // namespace

SocketTransport::~SocketTransport() {
  if (ssl_) tls_->SSL_free(ssl_);
  if (ctx_) tls_->SSL_CTX_free(ctx_);
  ::close(fd_);
}

Transport::Error SocketTransport::failure(const char* op, int err) const {
  return {err, std::string(op) + " tcp " + peer_ + ": " + std::strerror(err)};
}

Transport::Error SocketTransport::abandonHandshake(Error error) {
  ::shutdown(fd_, SHUT_RDWR);
  shut_ = true;
  return error;
}

std::variant<std::unique_ptr<SocketTransport>, Transport::Error> SocketTransport::dial(
    const BrokerAddress& address, loop::Time deadline) {
  std::string port = std::to_string(address.port);
  bool literal6 = address.host.find(':') != std::string::npos;
  std::string shownHost = address.secretHost ? passwordMask : address.host;
  std::string peer = (literal6 ? "[" + shownHost + "]" : shownHost) + ":" +
                     (address.secretPort ? std::string(passwordMask) : port);
  if (address.port < 0 || address.port > 65535) return Error{EINVAL, "dial tcp " + peer + ": invalid port"};

  auto resolved = resolve(address.host, address.port, shownHost, deadline);
  if (auto* error = std::get_if<Error>(&resolved)) return std::move(*error);
  auto connected = connectFirst(std::get<std::vector<Endpoint>>(resolved), deadline);
  if (auto* error = std::get_if<Error>(&connected)) {
    return Error{error->code, "dial tcp " + peer + ": connect: " + error->text};
  }
  int fd = std::get<int>(connected);
  // Acknowledgements and heartbeats are tiny and must leave at once.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<SocketTransport>(new SocketTransport(fd, peer));
}

std::optional<Transport::Error> SocketTransport::startTls(const std::string& host, loop::Time deadline) {
  std::string why;
  tls_ = tlsLibrary(&why);
  if (!tls_) return Error{0, "tls: " + why};
  ctx_ = tls_->SSL_CTX_new(tls_->TLS_client_method());
  if (!ctx_) return Error{0, "tls: " + tlsErrorText(*tls_)};
  // The system's trusted roots; SSL_CERT_FILE and SSL_CERT_DIR are honoured.
  tls_->SSL_CTX_set_default_verify_paths(ctx_);
  tls_->SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  tls_->SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  tls_->SSL_CTX_ctrl(ctx_, SSL_CTRL_MODE, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
  // A record is read in one receive, not its header and its body in two. The
  // read buffer keeps its default size: OpenSSL moves what is left in it to
  // its front for every record, and with a larger one that cost more than
  // the receives it saved (2.6 times the instructions per 1 MiB body).
  tls_->SSL_CTX_ctrl(ctx_, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
  ssl_ = tls_->SSL_new(ctx_);
  if (!ssl_) return Error{0, "tls: " + tlsErrorText(*tls_)};
  BIO* bio = tls_->BIO_new(socketMethod(*tls_));
  socket_.fd = fd_;
  tls_->BIO_set_data(bio, &socket_);
  tls_->SSL_set_bio(ssl_, bio, bio);

  // An address literal is checked against the certificate's IP addresses,
  // without its zone ("%1", "%eth0"), which names an interface of this
  // machine only; and it is never a server name (RFC 6066), so none is sent.
  std::string address = host.substr(0, host.find('%'));
  unsigned char ip[16];
  if (inet_pton(AF_INET, address.c_str(), ip) == 1) {
    tls_->X509_VERIFY_PARAM_set1_ip(tls_->SSL_get0_param(ssl_), ip, 4);
  } else if (inet_pton(AF_INET6, address.c_str(), ip) == 1) {
    tls_->X509_VERIFY_PARAM_set1_ip(tls_->SSL_get0_param(ssl_), ip, 16);
  } else {
    tls_->SSL_set1_host(ssl_, host.c_str());
    tls_->SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
  }

  for (;;) {
    tls_->ERR_clear_error();
    int r = tls_->SSL_connect(ssl_);
    if (r == 1) return std::nullopt;
    int err = tls_->SSL_get_error(ssl_, r);
    short events = tlsWait(err);
    if (events == 0) {
      Error error;
      long verify = tls_->SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        error.text = "tls: failed to verify certificate: ";
        error.text += tls_->X509_verify_cert_error_string(verify);
      } else if (err == SSL_ERROR_SYSCALL && errno != 0) {
        error = failure("read", errno);
        error.text = "tls: " + error.text;
      } else {
        error.text = "tls: " + tlsErrorText(*tls_);
      }
      return abandonHandshake(std::move(error));
    }
    // The handshake deadline holds for the TLS handshake too.
    pollfd p{fd_, events, 0};
    int got = loop::waitFor({&p, 1}, deadline);
    if (got == 0) {
      const char* op = events == POLLIN ? "read" : "write";
      return abandonHandshake({ETIMEDOUT, std::string(op) + " tcp " + peer_ + ": i/o timeout"});
    }
    if (got < 0) return abandonHandshake(failure("read", errno));
  }
}

short SocketTransport::tlsWait(int err) {
  if (err == SSL_ERROR_WANT_READ) return POLLIN;
  if (err == SSL_ERROR_WANT_WRITE) return POLLOUT;
  return 0;
}

Transport::Io SocketTransport::tlsFailure(const char* op, int err) {
  Io io;
  io.status = Io::failed;
  tlsFailed_ = true;
  if (err == SSL_ERROR_SYSCALL && errno != 0) {
    io.error = failure(op, errno);
  } else {
    io.error = {0, "tls: " + tlsErrorText(*tls_)};
  }
  return io;
}

Transport::Io SocketTransport::read(char* buffer, size_t size) {
  if (ssl_) {
    Io io;
    readWaits_ = POLLIN;
    tls_->ERR_clear_error();
    int r = tls_->SSL_read_ex(ssl_, buffer, size, &io.bytes);
    if (r > 0) {
      // Bytes held, decrypted or read ahead, may make a whole record: the
      // next read takes it, or finds a record only partly received and
      // waits for the socket. Such a part is never "ready now": its rest
      // comes only through the socket, and a loop that skipped its poll for
      // it would spin until the rest arrived.
      io.bytesLeft = tls_->SSL_has_pending(ssl_) == 1;
      return io;
    }
    int err = tls_->SSL_get_error(ssl_, r);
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

std::optional<Transport::Io> SocketTransport::plain(ssize_t n, bool reading, size_t asked) {
  Io io;
  if (n > 0 || (n == 0 && !reading)) {
    io.bytes = static_cast<size_t>(n);
    // A read that filled the space may have left more in the socket.
    io.bytesLeft = reading && io.bytes == asked;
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
  io.status = Io::failed;
  io.error = failure(reading ? "read" : "write", errno);
  return io;
}

Transport::Io SocketTransport::write(std::string_view bytes) {
  Io io;
  if (shut_) {
    io.status = Io::failed;
    io.error = failure("write", EPIPE);
    return io;
  }
  if (ssl_) {
    writeWaits_ = POLLOUT;
    tls_->ERR_clear_error();
    int r = tls_->SSL_write_ex(ssl_, bytes.data(), bytes.size(), &io.bytes);
    halfWritten_ = false;
    if (r > 0) return io;
    int err = tls_->SSL_get_error(ssl_, r);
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
  if (ssl_ && !halfWritten_ && !tlsFailed_) {
    tls_->ERR_clear_error();
    tls_->SSL_shutdown(ssl_);
  }
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace broker
