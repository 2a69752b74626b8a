#include "broker/tls.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "broker/tls_library.hpp"

namespace broker {
namespace {

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a
// peer that has gone. This one sends with MSG_NOSIGNAL, so a broken pipe on
// the broker's socket stays a write error. Its callbacks run only once
// setUp has loaded OpenSSL.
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

}  // namespace

Tls::~Tls() {
  if (ssl) library->SSL_free(ssl);
  if (ctx) library->SSL_CTX_free(ctx);
}

result::Result<result::Done> Tls::setUp(int fd, const std::string& host) {
  std::string why;
  library = tlsLibrary(&why);
  if (!library) return Fault{"tls: " + why};
  ctx = library->SSL_CTX_new(library->TLS_client_method());
  if (!ctx) return Fault{"tls: " + tlsErrorText(*library)};
  // The system's trusted roots; SSL_CERT_FILE and SSL_CERT_DIR are honoured.
  library->SSL_CTX_set_default_verify_paths(ctx);
  library->SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  library->SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  library->SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
  // A record is read in one receive, not its header and its body in two. The
  // read buffer keeps its default size: OpenSSL moves what is left in it to
  // its front for every record, and with a larger one that cost more than
  // the receives it saved (2.6 times the instructions per 1 MiB body).
  library->SSL_CTX_ctrl(ctx, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
  ssl = library->SSL_new(ctx);
  if (!ssl) return Fault{"tls: " + tlsErrorText(*library)};
  BIO* bio = library->BIO_new(socketMethod(*library));
  socket.fd = fd;
  library->BIO_set_data(bio, &socket);
  library->SSL_set_bio(ssl, bio, bio);

  // An address literal is checked against the certificate's IP addresses,
  // without its zone ("%1", "%eth0"), which names an interface of this
  // machine only; and it is never a server name (RFC 6066), so none is sent.
  std::string address = host.substr(0, host.find('%'));
  unsigned char ip[16];
  if (inet_pton(AF_INET, address.c_str(), ip) == 1) {
    library->X509_VERIFY_PARAM_set1_ip(library->SSL_get0_param(ssl), ip, 4);
  } else if (inet_pton(AF_INET6, address.c_str(), ip) == 1) {
    library->X509_VERIFY_PARAM_set1_ip(library->SSL_get0_param(ssl), ip, 16);
  } else {
    library->SSL_set1_host(ssl, host.c_str());
    library->SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
  }
  return result::Done{};
}

result::Result<result::Done> Tls::handshake(const std::string& peer, loop::Time deadline) {
  for (;;) {
    library->ERR_clear_error();
    int r = library->SSL_connect(ssl);
    if (r == 1) return result::Done{};
    int err = library->SSL_get_error(ssl, r);
    short events = tlsWait(err);
    if (events == 0) {
      long verify = library->SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        return Fault{std::string("tls: failed to verify certificate: ") +
                     library->X509_verify_cert_error_string(verify)};
      }
      if (err == SSL_ERROR_SYSCALL && errno != 0) return Fault{"tls: " + streamFailure("read", peer, errno).text};
      return Fault{"tls: " + tlsErrorText(*library)};
    }
    // The handshake deadline holds for the TLS handshake too.
    pollfd p{socket.fd, events, 0};
    int got = loop::waitFor({&p, 1}, deadline);
    if (got == 0) {
      const char* op = events == POLLIN ? "read" : "write";
      return Fault{std::string(op) + " tcp " + peer + ": i/o timeout"};
    }
    if (got < 0) return streamFailure("read", peer, errno);
  }
}

short tlsWait(int err) {
  if (err == SSL_ERROR_WANT_READ) return POLLIN;
  if (err == SSL_ERROR_WANT_WRITE) return POLLOUT;
  return 0;
}

std::string tlsErrorText(const TlsLibrary& library) {
  unsigned long e = library.ERR_get_error();
  if (e == 0) return "unexpected EOF";
  char text[256];
  library.ERR_error_string_n(e, text, sizeof text);
  return text;
}

}  // namespace broker
