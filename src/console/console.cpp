/*
 * Writes whole messages to standard output or standard error, retrying until every byte is out;
 * print goes through writeOut, while fatal writes its line directly and ends the process.
 */
#include "console/console.hpp"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace console {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Standard output may come non-blocking from whoever started us.
        pollfd ready{fd, POLLOUT, 0};
        // Waits without limit for room; an interrupted poll just tries the write again.
        if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool writeOut(std::string_view bytes) {
  // Held for the whole loop, so prints from different threads cannot mix.
  static std::mutex out;
  std::lock_guard guard(out);
  return writeAll(STDOUT_FILENO, bytes);
}

void print(std::string_view text) { writeOut(text); }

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
  // Bypasses the output lock, so a stalled print cannot hold up the exit.
  writeAll(STDERR_FILENO, line);
  // No destructors and no closing step: the broker sees the transport end.
  _exit(1);
}

}  // namespace console
