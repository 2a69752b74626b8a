/*
 * Wraps ppoll so that an absolute deadline becomes a relative timeout, worked out afresh on each
 * round.
 */
#include "loop/wait.hpp"

#include <time.h>

#include <cerrno>

namespace loop {

int waitFor(std::span<pollfd> fds, Time deadline) {
  for (;;) {
    timespec timeout{};
    timespec* limit = nullptr;
    if (deadline != Time::max()) {
      // A deadline long past (Time::min()) must not overflow the time left.
      Time now = Clock::now();
      auto left = deadline <= now ? Clock::duration::zero() : deadline - now;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // 1.5 s left becomes 1 second and 500000000 nanoseconds.
      timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
      timeout.tv_nsec = static_cast<long>(ns % 1000000000);
      limit = &timeout;
    }
    int got = ::ppoll(fds.data(), fds.size(), limit, nullptr);
    // The deadline is absolute, so repeated signals cannot lengthen the wait.
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

}  // namespace loop
