/*
 * Opens a TCP connection to the broker, can lay TLS over it, and moves bytes under deadlines. dial
 * resolves and connects; startTls then handshakes on that socket, after which read and write go
 * through ssl_ instead of the bare descriptor. Calls that would block go to wait, which polls
 * until the socket is ready or the deadline passes; only the plain read sleeps in recv, under a
 * kernel timeout. tlsLock_ covers reads, writes and the closing notice on ssl_, but is never held
 * while polling. close shuts the stream down, while the destructor releases the descriptor.
 */
#include "broker/transport.hpp"

#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "broker/tls_library.hpp"

namespace broker {
namespace {

int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a
// peer that has gone. This one sends with MSG_NOSIGNAL, so a broken pipe on
// the broker's socket stays a write error. Its callbacks run only once
// startTls has loaded OpenSSL.
int bioWrite(BIO* bio, const char* data, int size) {
  const TlsLibrary& tls = *tlsLibrary();
  // startTls stores the descriptor itself in the BIO's data pointer, so there is nothing to
  // dereference or free.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(tls.BIO_get_data(bio)));
  ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Retry flags left from an earlier call would make OpenSSL take a finished or failed write for
  // one to repeat.
  tls.BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    // This flag turns the failure into SSL_ERROR_WANT_WRITE, which sends the caller to wait.
    // Without it the error counts as final.
    tls.BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
  }
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int size) {
  const TlsLibrary& tls = *tlsLibrary();
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(tls.BIO_get_data(bio)));
  ssize_t n = ::recv(fd, data, static_cast<size_t>(size), MSG_DONTWAIT);
  tls.BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  // A return of 0, the peer's end of stream, sets no retry flag and so is not waited on.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    tls.BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
  }
  return static_cast<int>(n);
}

// OpenSSL flushes during the handshake and takes 0 for a failure. Nothing is buffered here, so a
// flush has always succeeded.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked initialised.
  tlsLibrary()->BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socketMethod(const TlsLibrary& tls) {
  // Built once, on the first call, and shared by every later connection; it is never freed.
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
  // The error queue belongs to the calling thread, so this must run on the thread whose call
  // failed. An empty queue gives 0.
  unsigned long e = tls.ERR_get_error();
  if (e == 0) return "unexpected EOF";
  char text[256];
  tls.ERR_error_string_n(e, text, sizeof text);
  return text;
}

// The system resolver has no time limit of its own, so it runs on a task of
// its own and is abandoned when the time-out passes first.
struct Lookup {
  // Guards the fields below, which dial and the resolving task share.
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  // Set by dial when it gives up; the task must then free its own result.
  bool abandoned = false;
  int rc = 0;
  // errno as the resolving thread saw it, since errno is separate for each thread. It matters only
  // when rc is EAI_SYSTEM.
  int err = 0;
  addrinfo* result = nullptr;
};

}  // namespace

Transport::~Transport() {
  // SSL_free also frees the BIO, which does not own the descriptor; that is why it is closed
  // separately.
  if (ssl_) tls_->SSL_free(ssl_);
  if (ctx_) tls_->SSL_CTX_free(ctx_);
  ::close(fd_);
}

std::string Transport::failure(const char* op, int err) const {
  return std::string(op) + " tcp " + peer_ + ": " + std::strerror(err);
}

Result<std::unique_ptr<Transport>> Transport::dial(const BrokerAddress& address,
                                                   std::chrono::milliseconds timeout) {
  // One deadline covers the lookup and all connection attempts: with 5 s given and 2 s spent
  // resolving, 3 s remain for all addresses together.
  auto deadline = Clock::now() + timeout;
  std::string port = std::to_string(address.port);
  bool literal6 = address.host.find(':') != std::string::npos;
  std::string shownHost = address.secretHost ? passwordMask : address.host;
  // Brackets keep an IPv6 literal apart from its port: "::1" with 5672 is shown as "[::1]:5672".
  std::string peer = (literal6 ? "[" + shownHost + "]" : shownHost) + ":" +
                     (address.secretPort ? std::string(passwordMask) : port);
  if (address.port < 0 || address.port > 65535) return Failure("dial tcp " + peer + ": invalid port");

  // Shared ownership, and host and port captured by value, let an abandoned task outlive this
  // call.
  auto lookup = std::make_shared<Lookup>();
  auto resolve = [lookup, host = address.host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
    int err = errno;
    std::lock_guard guard(lookup->lock);
    // Both sides decide under the lock, so the address list is freed by exactly one of them.
    if (lookup->abandoned) {
      if (rc == 0) freeaddrinfo(result);
      return;
    }
    lookup->rc = rc;
    lookup->err = err;
    lookup->result = result;
    lookup->finished = true;
    lookup->done.notify_one();
  };
  // An address literal needs no name server, and so no task of its own.
  unsigned char literal[16];
  if (inet_pton(AF_INET, address.host.c_str(), literal) == 1 ||
      inet_pton(AF_INET6, address.host.c_str(), literal) == 1) {
    // Must run before the lock is taken below, as it takes the same lock. finished is then already
    // set and the wait passes at once.
    resolve();
  } else {
    std::thread(resolve).detach();
  }

  addrinfo* addresses = nullptr;
  {
    std::unique_lock guard(lookup->lock);
    // The predicate is checked once more at the deadline, so a lookup that has just finished still
    // counts.
    if (!lookup->done.wait_until(guard, deadline, [&] { return lookup->finished; })) {
      lookup->abandoned = true;
      return Failure("dial tcp: lookup " + shownHost + ": i/o timeout");
    }
    if (lookup->rc != 0) {
      const char* why = lookup->rc == EAI_SYSTEM ? std::strerror(lookup->err) : gai_strerror(lookup->rc);
      return Failure("dial tcp: lookup " + shownHost + ": " + why);
    }
    addresses = lookup->result;
  }

  std::string lastError = "no address";
  for (addrinfo* a = addresses; a; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and the poll below can hold it to the
    // deadline.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) < 0) {
      err = errno;
      if (err == EINPROGRESS) {
        err = 0;
        for (;;) {
          // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as expired.
          auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
          if (left <= 0) {
            err = ETIMEDOUT;
            break;
          }
          pollfd p{fd, POLLOUT, 0};
          int r = ::poll(&p, 1, static_cast<int>(left));
          if (r < 0 && errno == EINTR) continue;
          if (r > 0) {
            // Writable only means that the attempt has ended; SO_ERROR tells how, with 0 for
            // connected.
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          }
          if (r == 0) continue;
          break;
        }
      }
    }
    if (err != 0) {
      lastError = err == ETIMEDOUT ? "i/o timeout" : std::strerror(err);
      ::close(fd);
      // The deadline is shared, so once it has passed the remaining addresses have no time left.
      // Other errors move on to the next one.
      if (err == ETIMEDOUT) break;
      continue;
    }
    // The socket blocks from here on, so the reader needs one receive per
    // wake-up; every other call says MSG_DONTWAIT and waits in poll.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Acknowledgements and heartbeats are tiny and must leave at once.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    freeaddrinfo(addresses);
    return std::unique_ptr<Transport>(new Transport(fd, peer));
  }
  freeaddrinfo(addresses);
  return Failure("dial tcp " + peer + ": connect: " + lastError);
}

Status Transport::wait(short events, const std::atomic<int64_t>& deadline, const char* op) {
  for (;;) {
    int timeout = -1;
    // Zero means no deadline, and poll then waits without limit. The value is loaded again each
    // round, so a deadline extended during the poll is honoured when the old time-out ends.
    if (int64_t due = deadline.load()) {
      auto left = Clock::duration(due - nowTicks());
      if (left <= Clock::duration::zero()) return Failure(std::string(op) + " tcp " + peer_ + ": i/o timeout");
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return Done{};  // ready, or an error the next call will report
    if (r < 0 && errno != EINTR) return Failure(failure(op, errno));
  }
}

// Takes no lock, so the handshake must be over before another thread reads or writes.
Status Transport::startTls(const std::string& host) {
  std::string why;
  tls_ = tlsLibrary(&why);
  if (!tls_) return Failure("tls: " + why);
  ctx_ = tls_->SSL_CTX_new(tls_->TLS_client_method());
  if (!ctx_) return Failure("tls: " + tlsErrorText(*tls_));
  // The system's trusted roots; SSL_CERT_FILE and SSL_CERT_DIR are honoured.
  tls_->SSL_CTX_set_default_verify_paths(ctx_);
  tls_->SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  // A peer that closes without the TLS closing notice then reads as an ordinary end of stream, as
  // on plain TCP.
  tls_->SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  tls_->SSL_CTX_ctrl(ctx_, SSL_CTRL_MODE, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
  ssl_ = tls_->SSL_new(ctx_);
  if (!ssl_) return Failure("tls: " + tlsErrorText(*tls_));
  BIO* bio = tls_->BIO_new(socketMethod(*tls_));
  tls_->BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  // The SSL object takes over the BIO, used here for both directions.
  tls_->SSL_set_bio(ssl_, bio, bio);

  unsigned char ip[16];
  if (inet_pton(AF_INET, host.c_str(), ip) == 1) {
    // An address is matched against the certificate's IP entries. No server name is sent, since
    // that extension carries DNS names only.
    tls_->X509_VERIFY_PARAM_set1_ip(tls_->SSL_get0_param(ssl_), ip, 4);
  } else if (inet_pton(AF_INET6, host.c_str(), ip) == 1) {
    tls_->X509_VERIFY_PARAM_set1_ip(tls_->SSL_get0_param(ssl_), ip, 16);
  } else {
    // Checks the certificate against the name; the next call sends the name, so a server with
    // several certificates can choose.
    tls_->SSL_set1_host(ssl_, host.c_str());
    tls_->SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
  }

  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so a stale entry would distort its
    // answer.
    tls_->ERR_clear_error();
    int r = tls_->SSL_connect(ssl_);
    if (r == 1) return Done{};
    int err = tls_->SSL_get_error(ssl_, r);
    Status waited = Done{};
    if (err == SSL_ERROR_WANT_READ) {
      waited = wait(POLLIN, readDeadline_, "read");
    } else if (err == SSL_ERROR_WANT_WRITE) {
      waited = wait(POLLOUT, writeDeadline_, "write");
    } else {
      std::string why;
      // Asked first, because a rejected certificate otherwise shows up only as a general handshake
      // error.
      long verify = tls_->SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        why = std::string("tls: failed to verify certificate: ") + tls_->X509_verify_cert_error_string(verify);
      } else if (err == SSL_ERROR_SYSCALL && errno != 0) {
        why = "tls: " + failure("read", errno);
      } else {
        why = "tls: " + tlsErrorText(*tls_);
      }
      close(false);
      return Failure(why);
    }
    if (!waited.ok()) {
      close(false);
      return waited;
    }
  }
}

Result<size_t> Transport::read(char* buffer, size_t size) {
  for (;;) {
    if (ssl_) {
      size_t n = 0;
      int r, err = 0;
      {
        // Held until SSL_get_error has run, as that reads the state the call left in ssl_. It is
        // released before waiting, so a writer can proceed meanwhile.
        std::lock_guard guard(tlsLock_);
        tls_->ERR_clear_error();
        r = tls_->SSL_read_ex(ssl_, buffer, size, &n);
        if (r <= 0) err = tls_->SSL_get_error(ssl_, r);
      }
      if (r > 0) return n;
      Status waited = Done{};
      if (err == SSL_ERROR_WANT_READ) {
        waited = wait(POLLIN, readDeadline_, "read");
      } else if (err == SSL_ERROR_WANT_WRITE) {
        // TLS may need to send before it can read on; the read deadline still applies.
        waited = wait(POLLOUT, readDeadline_, "read");
      } else if (err == SSL_ERROR_ZERO_RETURN) {
        return size_t{0};
      } else if (err == SSL_ERROR_SYSCALL && errno != 0) {
        return Failure(failure("read", errno));
      } else {
        return Failure("tls: " + tlsErrorText(*tls_));
      }
      if (!waited.ok()) return waited.failure();
      continue;
    }
    if (!armReceiveTimeout(false)) return Failure(std::string("read tcp ") + peer_ + ": i/o timeout");
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The receive timeout ran out: the deadline has passed, or moved on.
      if (!armReceiveTimeout(true)) return Failure(std::string("read tcp ") + peer_ + ": i/o timeout");
      continue;
    }
    if (errno == EINTR) continue;
    return Failure(failure("read", errno));
  }
}

bool Transport::armReceiveTimeout(bool expired) {
  int64_t due = readDeadline_.load();
  Clock::duration wanted{0};  // none
  if (due != 0) {
    wanted = Clock::duration(due - nowTicks());
    if (wanted <= Clock::duration::zero()) return false;
  }
  // The deadline moves with every frame; the socket's timeout is set again
  // only when it would run past the deadline by more than a little, or ran out.
  constexpr auto slack = std::chrono::milliseconds(10);
  // With 5000 ms set, 4995 ms wanted keeps it (5000 <= 5005), but 4980 ms sets it again (5000 >
  // 4990). A timeout that is too short does no harm: read comes back with expired true.
  bool keep = !expired && (due == 0 ? receiveTimeout_ == Clock::duration::zero()
                                    : receiveTimeout_ != Clock::duration::zero() &&
                                          receiveTimeout_ <= wanted + slack);
  if (keep) return true;
  // Rounded up because a zero timeval means no timeout at all. 1500000 us becomes 1 s and 500000
  // us.
  auto us = std::chrono::ceil<std::chrono::microseconds>(wanted).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  receiveTimeout_ = wanted;
  return true;
}

// Returns once all bytes are handed over; a failure may leave a part sent. The lock is not held
// between rounds, so concurrent writes could mix their bytes.
Status Transport::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (shut_.load()) return Failure(failure("write", EPIPE));
    if (ssl_) {
      size_t n = 0;
      int r, err = 0;
      {
        std::lock_guard guard(tlsLock_);
        tls_->ERR_clear_error();
        r = tls_->SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
        if (r <= 0) err = tls_->SSL_get_error(ssl_, r);
      }
      if (r > 0) {
        bytes.remove_prefix(n);
        continue;
      }
      Status waited = Done{};
      if (err == SSL_ERROR_WANT_WRITE) {
        waited = wait(POLLOUT, writeDeadline_, "write");
      } else if (err == SSL_ERROR_WANT_READ) {
        waited = wait(POLLIN, writeDeadline_, "write");
      } else if (err == SSL_ERROR_SYSCALL && errno != 0) {
        return Failure(failure("write", errno));
      } else {
        return Failure("tls: " + tlsErrorText(*tls_));
      }
      if (!waited.ok()) return waited;
      continue;
    }
    // The socket itself is blocking, so without MSG_DONTWAIT a full send buffer would stall here
    // past the write deadline.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Failure(failure("write", errno));
    if (Status waited = wait(POLLOUT, writeDeadline_, "write"); !waited.ok()) return waited;
  }
  return Done{};
}

void Transport::close(bool notify) {
  // Only the first call acts. The flag is set before the shutdown, so a write loop sees it on its
  // next round.
  if (shut_.exchange(true)) return;
  if (ssl_ && notify) {
    std::lock_guard guard(tlsLock_);
    tls_->ERR_clear_error();
    // Has to precede the socket shutdown, after which the notice could not be sent. The peer's
    // answer is not awaited.
    tls_->SSL_shutdown(ssl_);
  }
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace broker
