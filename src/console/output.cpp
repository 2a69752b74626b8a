#include "console/output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace console {
namespace {

constexpr size_t piecesPerWrite = 64;

}  // namespace

Output& out() {
  static Output output;
  return output;
}

Output::Output() {
  struct stat st {};
  int mode = fcntl(STDOUT_FILENO, F_GETFL);
  // Standard output that cannot be written (taken read-only by /dev/null
  // because it was closed) stays as it is: every write to it fails.
  bool writable = mode >= 0 && (mode & O_ACCMODE) != O_RDONLY;
  if (!writable || fstat(STDOUT_FILENO, &st) != 0) {
    kind_ = Kind::direct;
  } else if (S_ISSOCK(st.st_mode)) {
    kind_ = Kind::socket;
  } else if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(STDOUT_FILENO))) {
    // The same pipe or terminal through a description of our own, so that
    // O_NONBLOCK reaches nobody else.
    int own = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0) {
      fd_ = own;
      kind_ = Kind::pipe;
    }
  }
  loop::main().add(this);
}

void Output::queue(Piece* piece) {
  piece->done = 0;
  piece->state = Piece::State::waiting;
  pieces_.push_back(piece);
}

short Output::events() const { return blocked_ && !pieces_.empty() ? POLLOUT : 0; }

void Output::ready(short) {
  blocked_ = false;
  write();
}

void Output::dropWaiting() {
  // The front piece is in progress once a byte of it is out.
  size_t keep = !pieces_.empty() && pieces_.front()->done > 0 ? 1 : 0;
  while (pieces_.size() > keep) {
    Piece* dropped = pieces_.back();
    pieces_.pop_back();
    finish(dropped, Piece::State::dropped);
  }
}

void Output::finish(Piece* piece, Piece::State state) {
  piece->state = state;
  for (size_t i = 0; i < waiters_.size(); ++i) {
    if (waiters_[i].piece == piece) {
      loop::main().resume(waiters_[i].task);
      waiters_.erase(waiters_.begin() + static_cast<ptrdiff_t>(i));
      return;
    }
  }
}

void Output::write() {
  while (!pieces_.empty() && !blocked_) {
    // Empty pieces are written at once.
    if (pieces_.front()->done == pieces_.front()->bytes.size()) {
      Piece* piece = pieces_.front();
      pieces_.pop_front();
      finish(piece, Piece::State::written);
      continue;
    }
    iovec iov[piecesPerWrite];
    int n = 0;
    for (Piece* piece : pieces_) {
      if (n == static_cast<int>(piecesPerWrite)) break;
      std::string_view rest = piece->bytes.substr(piece->done);
      if (rest.empty()) continue;
      iov[n++] = iovec{const_cast<char*>(rest.data()), rest.size()};
    }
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
      // The piece at the front is not written in full; the next one gets
      // a write of its own.
      Piece* piece = pieces_.front();
      pieces_.pop_front();
      finish(piece, Piece::State::failed);
      continue;
    }
    auto left = static_cast<size_t>(wrote);
    while (!pieces_.empty()) {
      Piece* piece = pieces_.front();
      size_t take = std::min(left, piece->bytes.size() - piece->done);
      piece->done += take;
      left -= take;
      if (piece->done < piece->bytes.size()) break;
      pieces_.pop_front();
      finish(piece, Piece::State::written);
    }
  }
}

}  // namespace console
