#pragma once
#include <poll.h>

#include <chrono>
#include <span>

namespace loop {

// The loop's clock, which its deadlines and the connect step's count on. The
// protocol core names the same steady clock as its own (amqp/clock.hpp) for
// the times its driver passes it.
using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// The one wait on descriptors with a deadline: the loop's, and the connect
// step's before the connection is on a loop (the TCP connect, the TLS
// handshake). Waits until one of `fds` is ready or `deadline` passes:
// Time::max() sets no limit, and a deadline that has passed still looks once,
// without waiting. A signal does not end the wait.
//
// Gives the number of descriptors ready, with their revents set; 0 once the
// deadline has passed; -1 with errno set when the poll itself failed (no
// memory, too many descriptors), which a caller that goes round again must
// not answer by polling at once, or it spins.
int waitFor(std::span<pollfd> fds, Time deadline);

}  // namespace loop
