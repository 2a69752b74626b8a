#pragma once
#include <poll.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker/tls.hpp"
#include "broker/transport.hpp"
#include "broker/url.hpp"
#include "loop/wait.hpp"
#include "result/result.hpp"

namespace broker {

// A TCP connection to the broker, with TLS on top for "amqps". Connecting
// and the TLS handshake wait for their own outcome; afterwards every read
// and write returns at once, and the event loop waits on fd().
class SocketTransport final : public Transport {
 public:
  ~SocketTransport() override;

  // Resolves the host and connects, both by `deadline`, to the first of its
  // addresses that answers.
  static result::Result<std::unique_ptr<SocketTransport>> dial(const BrokerAddress& address,
                                                               loop::Time deadline);

  // The TLS client handshake, by `deadline`: the certificate must chain to
  // the system's trusted roots and match `host`, a name or an address
  // literal. When the handshake itself fails, the socket is shut down too.
  result::Result<result::Done> startTls(const std::string& host, loop::Time deadline);

  int fd() const override { return fd_; }
  const std::string& peer() const override { return peer_; }
  result::Result<Io> read(char* buffer, size_t size) override;
  // Under TLS a write that would block must be repeated with the same
  // bytes at the front.
  result::Result<Io> write(std::string_view bytes) override;
  short readWaits() const override { return readWaits_; }
  short writeWaits() const override { return writeWaits_; }

  // Shuts the socket down. Under TLS the close-notify alert goes first
  // unless a record is half written or the TLS layer has failed.
  void close() override;

 private:
  explicit SocketTransport(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
  // A TLS read or write (`op`) failed, as SSL_get_error's `err` tells.
  Fault tlsFailure(const char* op, int err);
  // What a recv (a read) or send on the plain socket gave; nothing when it
  // was interrupted and is to be tried again.
  std::optional<result::Result<Io>> plain(ssize_t n, bool reading, size_t asked);

  int fd_;
  std::string peer_;
  Tls tls_;  // OpenSSL, once startTls set it up
  short readWaits_ = POLLIN;
  short writeWaits_ = POLLOUT;
  bool halfWritten_ = false;  // a TLS write waits to be repeated
  bool tlsFailed_ = false;    // no alert may follow a fatal TLS error
  bool shut_ = false;
};

}  // namespace broker
