#include "console/output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "console/exit.hpp"

namespace console {
namespace {

constexpr size_t printsPerWrite = 64;
// What a terminal on the caller's description takes after POLLOUT without
// blocking: poll promises only some room (on a pseudo-terminal at least 256
// bytes), and a line break may become two bytes on the way.
constexpr size_t terminalBite = 128;

// Whether `own` reaches the very file of `fd`. Reopening by path can reach
// another one: a pseudo-terminal's master reopens /dev/ptmx, a new pair that
// nobody reads, with the same inode; only the terminal's device tells.
bool sameFile(int fd, int own) {
  struct stat a {}, b {};
  if (fstat(fd, &a) != 0 || fstat(own, &b) != 0) return false;
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return false;
  if ((S_ISCHR(a.st_mode) || S_ISBLK(a.st_mode)) && a.st_rdev != b.st_rdev) return false;
  if (isatty(fd)) {
    unsigned int ours = 0, theirs = 0;
    if (ioctl(fd, TIOCGDEV, &theirs) != 0 || ioctl(own, TIOCGDEV, &ours) != 0) return false;
    return ours == theirs;
  }
  return true;
}

}  // namespace

Output::Output(loop::Loop& loop, int fd) : loop_(loop), given_(fd), fd_(fd) {
  struct stat st {};
  int mode = fcntl(fd, F_GETFL);
  // Standard output that cannot be written (taken read-only by /dev/null
  // because it was closed) stays as it is: every write to it fails.
  bool writable = mode >= 0 && (mode & O_ACCMODE) != O_RDONLY;
  if (!writable || fstat(fd, &st) != 0) {
    kind_ = Kind::direct;
  } else if (S_ISSOCK(st.st_mode)) {
    kind_ = Kind::socket;
  } else if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(fd))) {
    kind_ = S_ISFIFO(st.st_mode) ? Kind::pipe : Kind::terminal;
    // The same pipe or terminal through a description of our own, so that
    // O_NONBLOCK reaches nobody else. Without /proc, for another user's pipe
    // or a terminal's master side, the caller's description is written.
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    int own = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0 && sameFile(fd, own)) {
      fd_ = own;
    } else {
      if (own >= 0) close(own);
      shared_ = true;
      blocked_ = true;  // each write waits for POLLOUT
    }
  }
  loop_.add(this);
}

Output::~Output() {
  loop_.remove(this);
  if (fd_ != given_) close(fd_);
}

void Output::queue(Print* print) {
  print->done = 0;
  print->state = Print::State::waiting;
  prints_.push_back(print);
  if (!status_.ok()) failAll();
}

short Output::events() const { return blocked_ && !prints_.empty() ? POLLOUT : 0; }

void Output::ready(short) {
  blocked_ = false;
  write();
}

void Output::dropWaiting() {
  // The front print is in progress once a byte of it is out.
  dropAfter(!prints_.empty() && prints_.front()->done > 0 ? 1 : 0);
}

void Output::cut() { dropAfter(0); }

void Output::dropAfter(size_t keep) {
  while (prints_.size() > keep) {
    Print* dropped = prints_.back();
    prints_.pop_back();
    finish(dropped, Print::State::dropped);
  }
}

void Output::finish(Print* print, Print::State state) {
  print->state = state;
  for (size_t i = 0; i < waiters_.size(); ++i) {
    if (waiters_[i].print == print) {
      loop_.resume(waiters_[i].task);
      waiters_.erase(waiters_.begin() + static_cast<ptrdiff_t>(i));
      return;
    }
  }
}

void Output::failAll() {
  while (!prints_.empty()) {
    Print* print = prints_.front();
    prints_.pop_front();
    finish(print, Print::State::failed);
  }
}

int Output::gather(iovec* iov, int room) const {
  bool pipe = kind_ == Kind::pipe;
  // What the caller's own description takes after POLLOUT without blocking.
  size_t bite = !shared_ ? SIZE_MAX : pipe ? PIPE_BUF : terminalBite;
  // To a pipe, a print too big to stay whole goes alone, and so does the
  // rest of one begun, so that no write mixes a part of one with another.
  const Print* front = prints_.front();
  if (pipe && (front->done > 0 || front->bytes.size() > PIPE_BUF)) {
    std::string_view rest = front->bytes.substr(front->done);
    iov[0] = iovec{const_cast<char*>(rest.data()), std::min(rest.size(), bite)};
    return 1;
  }
  // Otherwise whole prints, to a pipe only as many as PIPE_BUF holds: a
  // write that size is never cut short by another writer's bytes.
  size_t cap = pipe ? PIPE_BUF : bite;
  int n = 0;
  size_t total = 0;
  for (const Print* print : prints_) {
    if (n == room || total == cap) break;
    std::string_view rest = print->bytes.substr(print->done);
    if (pipe && total + rest.size() > cap) break;
    size_t size = std::min(rest.size(), cap - total);
    iov[n++] = iovec{const_cast<char*>(rest.data()), size};
    total += size;
  }
  return n;
}

void Output::write() {
  while (!prints_.empty() && !blocked_) {
    // Empty prints are written at once.
    if (prints_.front()->done == prints_.front()->bytes.size()) {
      Print* print = prints_.front();
      prints_.pop_front();
      finish(print, Print::State::written);
      continue;
    }
    iovec iov[printsPerWrite];
    int n = gather(iov, static_cast<int>(printsPerWrite));
    ssize_t wrote;
    if (kind_ == Kind::socket) {
      msghdr message{};
      message.msg_iov = iov;
      message.msg_iovlen = static_cast<size_t>(n);
      // No MSG_NOSIGNAL: a reader that has gone ends the process, as for a pipe.
      wrote = ::sendmsg(fd_, &message, MSG_DONTWAIT);
    } else {
      wrote = ::writev(fd_, iov, n);
    }
    if (wrote < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        blocked_ = true;
        return;
      }
      if (errno == EPIPE) readerGone();
      // Nothing more is written: what follows would be out of order.
      status_ = result::Fault{std::strerror(errno)};
      failAll();
      return;
    }
    // Another write might block: poll first.
    if (shared_) blocked_ = true;
    auto left = static_cast<size_t>(wrote);
    while (!prints_.empty()) {
      Print* print = prints_.front();
      size_t take = std::min(left, print->bytes.size() - print->done);
      print->done += take;
      left -= take;
      if (print->done < print->bytes.size()) break;
      prints_.pop_front();
      finish(print, Print::State::written);
    }
  }
}

}  // namespace console
