#include "broker/transport.hpp"

#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace broker {
namespace {

int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a
// peer that has gone. This one sends with MSG_NOSIGNAL, so a broken pipe on
// the broker's socket stays a write error.
int bioWrite(BIO* bio, const char* data, int size) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  BIO_clear_retry_flags(bio);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int size) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t n = ::recv(fd, data, static_cast<size_t>(size), 0);
  BIO_clear_retry_flags(bio);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket without SIGPIPE");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

std::string tlsErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unexpected EOF";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

// The system resolver has no time limit of its own, so it runs on a task of
// its own and is abandoned when the time-out passes first.
struct Lookup {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;
  int rc = 0;
  int err = 0;
  addrinfo* result = nullptr;
};

}  // namespace

Transport::~Transport() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  ::close(fd_);
}

std::string Transport::failure(const char* op, int err) const {
  return std::string(op) + " tcp " + peer_ + ": " + std::strerror(err);
}

Result<std::unique_ptr<Transport>> Transport::dial(const BrokerAddress& address,
                                                   std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string port = std::to_string(address.port);
  bool literal6 = address.host.find(':') != std::string::npos;
  std::string shownHost = address.secretHost ? passwordMask : address.host;
  std::string peer = (literal6 ? "[" + shownHost + "]" : shownHost) + ":" +
                     (address.secretPort ? std::string(passwordMask) : port);
  if (address.port < 0 || address.port > 65535) return Failure("dial tcp " + peer + ": invalid port");

  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host = address.host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
    int err = errno;
    std::lock_guard guard(lookup->lock);
    if (lookup->abandoned) {
      if (rc == 0) freeaddrinfo(result);
      return;
    }
    lookup->rc = rc;
    lookup->err = err;
    lookup->result = result;
    lookup->finished = true;
    lookup->done.notify_one();
  }).detach();

  addrinfo* addresses = nullptr;
  {
    std::unique_lock guard(lookup->lock);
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
          auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
          if (left <= 0) {
            err = ETIMEDOUT;
            break;
          }
          pollfd p{fd, POLLOUT, 0};
          int r = ::poll(&p, 1, static_cast<int>(left));
          if (r < 0 && errno == EINTR) continue;
          if (r > 0) {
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
      if (err == ETIMEDOUT) break;
      continue;
    }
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

Status Transport::startTls(const std::string& host) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return Failure("tls: " + tlsErrorText());
  // The system's trusted roots; SSL_CERT_FILE and SSL_CERT_DIR are honoured.
  SSL_CTX_set_default_verify_paths(ctx_);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ssl_ = SSL_new(ctx_);
  if (!ssl_) return Failure("tls: " + tlsErrorText());
  BIO* bio = BIO_new(socketMethod());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  SSL_set_bio(ssl_, bio, bio);

  unsigned char ip[16];
  if (inet_pton(AF_INET, host.c_str(), ip) == 1) {
    X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl_), ip, 4);
  } else if (inet_pton(AF_INET6, host.c_str(), ip) == 1) {
    X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl_), ip, 16);
  } else {
    SSL_set1_host(ssl_, host.c_str());
    SSL_set_tlsext_host_name(ssl_, host.c_str());
  }

  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl_);
    if (r == 1) return Done{};
    int err = SSL_get_error(ssl_, r);
    Status waited = Done{};
    if (err == SSL_ERROR_WANT_READ) {
      waited = wait(POLLIN, readDeadline_, "read");
    } else if (err == SSL_ERROR_WANT_WRITE) {
      waited = wait(POLLOUT, writeDeadline_, "write");
    } else {
      std::string why;
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        why = std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
      } else if (err == SSL_ERROR_SYSCALL && errno != 0) {
        why = "tls: " + failure("read", errno);
      } else {
        why = "tls: " + tlsErrorText();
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
        std::lock_guard guard(tlsLock_);
        ERR_clear_error();
        r = SSL_read_ex(ssl_, buffer, size, &n);
        if (r <= 0) err = SSL_get_error(ssl_, r);
      }
      if (r > 0) return n;
      Status waited = Done{};
      if (err == SSL_ERROR_WANT_READ) {
        waited = wait(POLLIN, readDeadline_, "read");
      } else if (err == SSL_ERROR_WANT_WRITE) {
        waited = wait(POLLOUT, readDeadline_, "read");
      } else if (err == SSL_ERROR_ZERO_RETURN) {
        return size_t{0};
      } else if (err == SSL_ERROR_SYSCALL && errno != 0) {
        return Failure(failure("read", errno));
      } else {
        return Failure("tls: " + tlsErrorText());
      }
      if (!waited.ok()) return waited.failure();
      continue;
    }
    // After a short read the socket is most likely empty: wait first and
    // save the receive that would only say so.
    if (drained_) {
      drained_ = false;
      if (Status waited = wait(POLLIN, readDeadline_, "read"); !waited.ok()) return waited.failure();
    }
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) {
      drained_ = static_cast<size_t>(n) < size;
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Failure(failure("read", errno));
    if (Status waited = wait(POLLIN, readDeadline_, "read"); !waited.ok()) return waited.failure();
  }
}

Status Transport::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (shut_.load()) return Failure(failure("write", EPIPE));
    if (ssl_) {
      size_t n = 0;
      int r, err = 0;
      {
        std::lock_guard guard(tlsLock_);
        ERR_clear_error();
        r = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
        if (r <= 0) err = SSL_get_error(ssl_, r);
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
        return Failure("tls: " + tlsErrorText());
      }
      if (!waited.ok()) return waited;
      continue;
    }
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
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
  if (shut_.exchange(true)) return;
  if (ssl_ && notify) {
    std::lock_guard guard(tlsLock_);
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace broker
