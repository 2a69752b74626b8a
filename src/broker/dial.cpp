#include "broker/dial.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace broker {

AddressWalk::AddressWalk(std::span<const int> families) : errors_(families.size(), 0) {
  std::vector<size_t> first, other;
  for (size_t i = 0; i < families.size(); ++i) (families[i] == families[0] ? first : other).push_back(i);
  for (size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) order_.push_back(first[i]);
    if (i < other.size()) order_.push_back(other[i]);
  }
}

std::optional<size_t> AddressWalk::due(loop::Time now) {
  if (started_ == order_.size() || now < next_) return std::nullopt;
  next_ = now + attemptDelay;
  return order_[started_++];
}

void AddressWalk::failed(size_t index, int err, loop::Time now) {
  errors_[index] = err;
  // The next one need not wait for an attempt that has ended.
  next_ = std::min(next_, now);
}

loop::Time AddressWalk::nextAt() const { return started_ == order_.size() ? loop::Time::max() : next_; }

namespace {

struct Attempt {
  size_t index;
  int fd;
};

// A connect begun: the socket once it stands or while it is on its way, or
// the error that ended it at once.
struct Begun {
  int fd = -1;
  int err = 0;
  bool connected = false;
};

Begun begin(const Endpoint& endpoint) {
  int fd = ::socket(endpoint.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {-1, errno};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == 0) {
    return {fd, 0, true};
  }
  int err = errno;
  if (err == EINPROGRESS) return {fd, 0, false};
  ::close(fd);
  return {-1, err};
}

int socketError(int fd) {
  int err = 0;
  socklen_t length = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) return errno;
  return err;
}

Fault failure(int err) { return {err == ETIMEDOUT ? "i/o timeout" : std::strerror(err)}; }

}  // namespace

result::Result<int> connectFirst(std::span<const Endpoint> addresses, loop::Time deadline) {
  if (addresses.empty()) return Fault{"no address"};
  std::vector<int> families;
  for (const Endpoint& endpoint : addresses) families.push_back(endpoint.family);
  AddressWalk walk(families);
  std::vector<Attempt> attempts;  // on their way
  std::vector<pollfd> fds;
  auto closeAll = [&](int err, loop::Time now) {
    for (const Attempt& attempt : attempts) {
      ::close(attempt.fd);
      walk.failed(attempt.index, err, now);
    }
    attempts.clear();
  };
  for (;;) {
    loop::Time now = loop::Clock::now();
    while (auto index = walk.due(now)) {
      Begun begun = begin(addresses[*index]);
      if (begun.connected) {
        closeAll(ECANCELED, now);
        return begun.fd;
      }
      if (begun.fd < 0) {
        walk.failed(*index, begun.err, now);
      } else {
        attempts.push_back({*index, begun.fd});
      }
    }
    if (attempts.empty()) return failure(walk.firstFailure());

    fds.clear();
    for (const Attempt& attempt : attempts) fds.push_back(pollfd{attempt.fd, POLLOUT, 0});
    int got = loop::waitFor(fds, std::min(walk.nextAt(), deadline));
    now = loop::Clock::now();
    if (got < 0) {
      closeAll(errno, now);
      continue;
    }
    // Connected or refused: the socket's own error tells which.
    int winner = -1;
    std::vector<Attempt> waiting;
    for (size_t i = 0; i < attempts.size(); ++i) {
      int err = fds[i].revents ? socketError(attempts[i].fd) : EINPROGRESS;
      if (err == 0 && winner < 0) {
        winner = attempts[i].fd;
      } else if (err == 0 || err == EINPROGRESS) {
        waiting.push_back(attempts[i]);
      } else {
        ::close(attempts[i].fd);
        walk.failed(attempts[i].index, err, now);
      }
    }
    attempts = std::move(waiting);
    if (winner >= 0) {
      closeAll(ECANCELED, now);
      return winner;
    }
    if (now >= deadline) {
      closeAll(ETIMEDOUT, now);
      return failure(walk.firstFailure());
    }
  }
}

}  // namespace broker
