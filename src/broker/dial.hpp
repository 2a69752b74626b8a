#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "broker/resolve.hpp"
#include "loop/wait.hpp"
#include "result/result.hpp"

namespace broker {

// The walk over a name's addresses (RFC 8305's "happy eyeballs"): which one
// to try next, and when. It does no I/O; the connect below runs it.
//
// The order alternates the address families, starting with the family of
// the resolver's first address, each family in the resolver's order. The
// first attempt starts at once; each next one starts when the one before has
// waited `attemptDelay` without connecting, or at once when an attempt fails.
// Attempts already started go on meanwhile.
class AddressWalk {
 public:
  static constexpr auto attemptDelay = std::chrono::milliseconds(250);

  // The addresses' families, in the resolver's order.
  explicit AddressWalk(std::span<const int> families);

  // The address to start at `now`, by its place in the resolver's list, and
  // counted as started; nothing while none is due.
  std::optional<size_t> due(loop::Time now);
  // The attempt on address `index` failed at `now` with the system's `err`.
  void failed(size_t index, int err, loop::Time now);

  // When the next attempt is due; Time::max() once every one has started.
  loop::Time nextAt() const;
  // The error of the resolver's first address once it failed, else 0.
  int firstFailure() const { return errors_.empty() ? 0 : errors_[0]; }

 private:
  std::vector<size_t> order_;  // of the attempts, by place in the resolver's list
  std::vector<int> errors_;    // by place in the resolver's list
  size_t started_ = 0;
  loop::Time next_ = loop::Time::min();
};

// Connects to whichever of `addresses` answers first, walking them as
// AddressWalk says, all attempts and their waits by `deadline` in the one
// wait (loop::waitFor). The first to connect wins and the others are
// closed. Gives the connected, non-blocking socket, or, once every attempt
// has failed or the deadline has passed, the failure of the first address
// ("Connection refused", or "i/o timeout" for an attempt still waiting at
// the deadline).
result::Result<int> connectFirst(std::span<const Endpoint> addresses, loop::Time deadline);

}  // namespace broker
