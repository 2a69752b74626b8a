#pragma once
#include <poll.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "broker/url.hpp"
#include "loop/wait.hpp"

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

// A TCP connection to the broker, with TLS on top for "amqps". Connecting
// and the TLS handshake wait for their own outcome; afterwards every read
// and write returns at once, and the event loop waits on fd().
class Transport {
 public:
  // What failed: the system's error number (ETIMEDOUT for a deadline that
  // passed, 0 where the resolver or the TLS layer has a text of its own),
  // and the text that names the failure and the broker, as fatal lines show
  // it ("dial tcp 127.0.0.1:5672: connect: Connection refused").
  struct Error {
    int code = 0;
    std::string text;
  };

  ~Transport();

  // Resolves the host and connects, both by `deadline`.
  static std::variant<std::unique_ptr<Transport>, Error> dial(const BrokerAddress& address,
                                                              loop::Time deadline);

  // The TLS client handshake, by `deadline`: the certificate must chain to
  // the system's trusted roots and match `host`. Nothing on success; on
  // failure the socket is shut down.
  std::optional<Error> startTls(const std::string& host, loop::Time deadline);

  int fd() const { return fd_; }
  // "host:port", as failures name the broker.
  const std::string& peer() const { return peer_; }

  struct Io {
    enum Status { done, wouldBlock, end, failed } status = done;
    size_t bytes = 0;    // done: how many were read or written
    // done, reading: bytes may be left that the next read takes without
    // waiting on fd().
    bool bytesLeft = false;
    Error error;         // failed: what failed
  };
  // Reads what is there, up to `size` bytes.
  Io read(char* buffer, size_t size);
  // Writes what it can of `bytes`. Under TLS a write that would block must
  // be repeated with the same bytes at the front.
  Io write(std::string_view bytes);

  // What the last read and the last write that would block wait for, each
  // on its own: POLLIN or POLLOUT. A TLS read may wait for writable and a
  // TLS write for readable.
  short readWaits() const { return readWaits_; }
  short writeWaits() const { return writeWaits_; }

  // Shuts the socket down. Under TLS the close-notify alert goes first
  // unless a record is half written or the TLS layer has failed.
  void close();

 private:
  explicit Transport(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
  // `op` ("read", "write") failed with the system's `err`.
  Error failure(const char* op, int err) const;
  // The handshake failed: the socket is shut down.
  Error abandonHandshake(Error error);
  Io tlsFailure(const char* op, int err);
  // What a recv (a read) or send on the plain socket gave; nothing when it
  // was interrupted and is to be tried again.
  std::optional<Io> plain(ssize_t n, bool reading, size_t asked);
  // POLLIN or POLLOUT for a TLS call that would block, or 0 for a failure.
  static short tlsWait(int err);

  int fd_;
  std::string peer_;
  const TlsLibrary* tls_ = nullptr;  // OpenSSL, once startTls loaded it
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BioSocket socket_;
  short readWaits_ = POLLIN;
  short writeWaits_ = POLLOUT;
  bool halfWritten_ = false;  // a TLS write waits to be repeated
  bool tlsFailed_ = false;    // no alert may follow a fatal TLS error
  bool shut_ = false;
};

}  // namespace broker
