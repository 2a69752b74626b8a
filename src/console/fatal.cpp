#include "console/fatal.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "console/exit.hpp"

namespace console {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The descriptor may come non-blocking from whoever started us.
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      }
      if (errno == EPIPE) readerGone();
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void fatal(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  tzset();
  localtime_r(&now, &local);
  char prefix[64];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  writeAll(STDERR_FILENO, line);
  // No destructors and no closing step: the broker sees the transport end.
  exitNow(1);
}

}  // namespace console
