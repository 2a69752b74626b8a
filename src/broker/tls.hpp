#pragma once
#include <string>

#include "broker/stream_failure.hpp"
#include "loop/wait.hpp"
#include "result/result.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace broker {

struct TlsLibrary;

// What the TLS layer's socket BIO knows of the socket: OpenSSL asks it
// whether the peer's FIN came.
struct BioSocket {
  int fd = -1;
  bool eof = false;
};

// OpenSSL's client side of one TCP connection: the library (loaded on first
// use), the context and the session, which reads and writes the socket
// through a BIO of its own that never raises SIGPIPE. Once set up, the
// socket transport reads and writes through `ssl`.
struct Tls {
  const TlsLibrary* library = nullptr;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BioSocket socket;

  Tls() = default;
  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;
  ~Tls();

  // Loads OpenSSL and sets a session up on the connected socket `fd` that
  // checks the broker's certificate: it must chain to the system's trusted
  // roots and match `host`, a name or an address literal.
  result::Result<result::Done> setUp(int fd, const std::string& host);

  // The client handshake of the session set up, by `deadline`. Failures of
  // the socket name the broker as `peer` ("read tcp PEER: ..."); a deadline
  // that passes is "i/o timeout".
  result::Result<result::Done> handshake(const std::string& peer, loop::Time deadline);
};

// POLLIN or POLLOUT for a TLS call that would block, by what SSL_get_error
// told of it, or 0 for a failure.
short tlsWait(int err);

// The text of OpenSSL's first queued error; "unexpected EOF" when none is.
std::string tlsErrorText(const TlsLibrary& library);

}  // namespace broker
