#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "broker/error.hpp"
#include "broker/url.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace broker {

struct TlsLibrary;

using Clock = std::chrono::steady_clock;

// A TCP connection to the broker, with TLS on top for "amqps". One task may
// read while others write (writes are serialized by the caller). Reads and
// writes honour deadlines, which other tasks may move.
class Transport {
 public:
  ~Transport();

  // Resolves the host and connects; both within `timeout`.
  static Result<std::unique_ptr<Transport>> dial(const BrokerAddress& address,
                                                 std::chrono::milliseconds timeout);

  // The TLS client handshake: the certificate must chain to the system's
  // trusted roots and match `host`. On failure the socket is closed.
  Status startTls(const std::string& host);

  // A deadline of Clock::time_point{} means none.
  void setReadDeadline(Clock::time_point t) { readDeadline_.store(t.time_since_epoch().count()); }
  void setWriteDeadline(Clock::time_point t) { writeDeadline_.store(t.time_since_epoch().count()); }

  // Reads what is there, up to `size` bytes, waiting for at least one.
  // Gives 0 at the end of the stream.
  Result<size_t> read(char* buffer, size_t size);

  // Writes all of `bytes`.
  Status write(std::string_view bytes);

  // Shuts the socket down, which also wakes a blocked reader. Under TLS the
  // close-notify alert goes first when `notify` is set.
  void close(bool notify);

 private:
  explicit Transport(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
  // Waits until the socket is ready for `events` or the deadline passes.
  Status wait(short events, const std::atomic<int64_t>& deadline, const char* op);
  std::string failure(const char* op, int err) const;
  // Sets the socket's receive timeout so that a blocking receive ends by the
  // read deadline. False when the deadline has passed.
  bool armReceiveTimeout(bool expired);

  int fd_;
  std::string peer_;  // host:port, for messages
  const TlsLibrary* tls_ = nullptr;  // OpenSSL, once startTls loaded it
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::mutex tlsLock_;  // one TLS call at a time; waits happen outside it
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};
  std::atomic<bool> shut_{false};
  Clock::duration receiveTimeout_{0};  // the socket's, for plain reads; 0 is none
};

}  // namespace broker
